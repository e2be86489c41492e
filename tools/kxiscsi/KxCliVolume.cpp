// attach, detach, rescan and status: kxiscsi's commands on the plug-in's volume functions
// (kxiscsi/KxVolume.h), as PluginApi offers them. Also what every command on a volume function
// shares: the options it takes, its errors.
#include <cstdio>
#include <string>
#include <vector>

#include "KxCliCommands.h"
#include "KxCliExplain.h"
#include "KxCliHost.h"
#include "KxCliOptions.h"
#include "KxCliPluginApi.h"
#include "kxiscsi/KxVolume.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace kxcli {
namespace {

// Divides by 1024 until the value is below 1024: 16777216 becomes 16384, then 16, and prints as
// "16.0 MiB". Sizes under 1 KiB print as the exact byte count.
std::string humanSize(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // The bound on unit keeps the index inside the six entries of units, so 2 EiB prints as
    // "2048.0 PiB". Rounding comes only after the loop, so 1048575 bytes print as "1024.0 KiB".
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    }
    return text;
}

// The LUN of a SCSI address H:C:T:L, its last field (64 bits wide, in decimal); null where the
// address has none.
nlohmann::json lunOf(const std::string& hctl) {
    // For "2:0:0:1" the last colon is found and "1" is read, giving the number 1. Text that is not
    // a decimal number gives null as well, so it can't be taken for LUN 0.
    const std::size_t colon = hctl.rfind(':');
    unsigned long long lun = 0;
    if (colon == std::string::npos ||
        kxtk::readDecimal(std::string_view(hctl).substr(colon + 1), lun) != kxtk::NumberFault::None)
        return nullptr;
    return lun;
}

// "hctl" is the whole address the kernel names the disk by, "lun" its LUN alone.
nlohmann::json diskJson(const KxVolumeDisk& d) {
    return {{"device", d.device}, {"hctl", d.lun},       {"lun", lunOf(d.lun)}, {"size_bytes", d.sizeBytes},
            {"state", d.state},   {"held_by", d.heldBy}, {"mounts", d.mounts},  {"swap", d.swap}};
}

nlohmann::json sessionJson(const KxVolumeSession& s) {
    nlohmann::json disks = nlohmann::json::array();
    for (const KxVolumeDisk& d : s.disks) disks.push_back(diskJson(d));
    return {{"sid", s.sid},     {"target", s.target}, {"portal", s.portal}, {"transport", s.transport},
            {"state", s.state}, {"disks", disks}};
}

nlohmann::json stackedJson(const KxVolumeStacked& m) {
    return {{"device", m.device}, {"kind", m.kind},      {"name", m.name},     {"path", m.path},
            {"on", m.on},         {"held_by", m.heldBy}, {"mounts", m.mounts}, {"swap", m.swap}};
}

nlohmann::json sessionsJson(const std::vector<KxVolumeSession>& sessions) {
    // Starting from array() makes an empty list come out as [], where a default-constructed value
    // would be null. The other list builders here do the same.
    nlohmann::json list = nlohmann::json::array();
    for (const KxVolumeSession& s : sessions) list.push_back(sessionJson(s));
    return list;
}

nlohmann::json stackedListJson(const std::vector<KxVolumeStacked>& stacked) {
    nlohmann::json list = nlohmann::json::array();
    for (const KxVolumeStacked& m : stacked) list.push_back(stackedJson(m));
    return list;
}

// What uses a device, for the text: "mounted on /mnt/vol", "swap", "held by /dev/dm-0".
std::string usesText(const std::vector<std::string>& heldBy, const std::vector<std::string>& mounts, bool swap) {
    // The parts have a fixed order: mounts, swap, holders. A device that nothing uses gives an
    // empty string, which runStatus tests to leave the column out.
    std::vector<std::string> parts;
    if (!mounts.empty()) parts.push_back("mounted on " + kxtk::join(mounts, ", "));
    if (swap) parts.push_back("swap");
    if (!heldBy.empty()) parts.push_back("held by " + kxtk::join(heldBy));
    return kxtk::join(parts, ", ");
}

nlohmann::json nodeRecordsJson(const std::vector<KxNodeRecord>& records) {
    nlohmann::json list = nlohmann::json::array();
    for (const KxNodeRecord& record : records) {
        list.push_back(
            {{"target", record.target}, {"portal", record.portal}, {"tpgt", record.tpgt}, {"startup", record.startup}});
    }
    return list;
}

// A record as status shows it: with its iface and node.conn[0].startup where iscsiadm printed one.
nlohmann::json recordStateJson(const KxRecordState& state) {
    const KxNodeRecord& record = state.record;
    return {{"target", record.target},
            {"portal", record.portal},
            {"tpgt", record.tpgt},
            {"startup", record.startup},
            {"iface", state.iface.empty() ? nlohmann::json(nullptr) : nlohmann::json(state.iface)},
            {"conn_startup", state.connStartup.empty() ? nlohmann::json(nullptr) : nlohmann::json(state.connStartup)}};
}

nlohmann::json pathJson(const KxPath& path) {
    const auto orNull = [](const std::string& text) {
        return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
    };
    return {{"device", path.device},
            {"hctl", path.hctl},
            {"sid", path.sid},
            {"portal", path.portal},
            {"iface", orNull(path.iface)},
            {"session_state", orNull(path.sessionState)},
            {"disk_state", orNull(path.diskState)},
            {"map", orNull(path.map)},
            {"map_state", orNull(path.mapState)},
            {"active", path.active}};
}

nlohmann::json mapHealthJson(const KxMapHealth& map) {
    return {{"name", map.name},
            {"device", map.device},
            {"path", map.path},
            {"active_paths", map.activePaths},
            {"failed_paths", map.failedPaths},
            {"queueing", map.queueing}};
}

// "/dev/sdb  5:0:0:1  session 3  192.0.2.10:3260  iface default  LOGGED_IN  running  mpatha active"
std::string pathLine(const KxPath& path) {
    std::string line = path.device + "  " + path.hctl + "  session " + std::to_string(path.sid) + "  " + path.portal;
    if (!path.iface.empty()) line += "  iface " + path.iface;
    line += "  " + (path.sessionState.empty() ? std::string("-") : path.sessionState) + "  " +
            (path.diskState.empty() ? std::string("-") : path.diskState);
    if (!path.map.empty()) line += "  " + path.map + " " + (path.mapState.empty() ? "-" : path.mapState);
    return line + (path.active ? "" : "  (no I/O)");
}

// "mpatha  /dev/mapper/mpatha  1 active, 1 failed, queueing"
std::string mapLine(const KxMapHealth& map) {
    std::string line = "map " + map.name + "  " + map.path + "  " + std::to_string(map.activePaths) + " active, " +
                       std::to_string(map.failedPaths) + " failed";
    if (map.queueing) line += ", queueing";
    return line;
}

nlohmann::json usesJson(const std::vector<KxVolumeUse>& uses) {
    nlohmann::json list = nlohmann::json::array();
    for (const KxVolumeUse& use : uses) {
        nlohmann::json one = {{"device", use.device}, {"use", use.use}, {"by", use.by}};
        // A pid of 0 means that the use has no process to name; the keys "pid" and "command" are
        // then absent, not zero or empty.
        if (use.pid != 0) {
            one["pid"] = use.pid;
            one["command"] = use.command;
        }
        list.push_back(std::move(one));
    }
    return list;
}

// An attach's answer: the devices a host uses.
void attachAnswer(const Invocation& inv, const KxAttachReport& r, Outcome& outcome) {
    if (r.ok && !inv.check) outcome.lines = r.devices;
    outcome.fields = {
        {"devices", r.devices}, {"sessions", sessionsJson(r.sessions)}, {"maps", stackedListJson(r.maps)}};
}

// A detach's answer: what it removed.
void detachAnswer(const Invocation& inv, const KxDetachReport& r, Outcome& outcome) {
    // A refusal names what holds the disks (or that the host runs from them), a failure what is
    // left: the reason stands on its own.
    outcome.failure.ownReason = !r.uses.empty() || !r.left.empty() || outcome.failure.hintId == "boot-volume";
    // A check removes nothing, whatever its report would list.
    if (!inv.check)
        for (const std::string& item : r.removed) outcome.lines.push_back("removed " + item);
    outcome.fields = {{"removed", r.removed}, {"uses", usesJson(r.uses)}, {"left", r.left}};
}

// "16.0 MiB", or "none" where the device is not there (size 0).
std::string sizeOrNone(std::uint64_t bytes) {
    return bytes == 0 ? std::string("none") : humanSize(bytes);
}

// Size 0 stands for a device that is not there, and becomes null so that a reader of the JSON does
// not take it for a real size.
nlohmann::json sizeJson(std::uint64_t bytes) {
    return bytes == 0 ? nlohmann::json(nullptr) : nlohmann::json(bytes);
}

}  // namespace

void takeError(const KxVolumeError& error, const std::optional<KxCallRecord>& record, Outcome& outcome) {
    outcome.status = kExitFailed;
    outcome.failure.message = error.message;
    KxIscsiadmError& detail = outcome.failure.detail;
    detail.code = error.code;
    detail.name = error.name;
    detail.meaning = error.meaning;
    if (record && error.code != 0 && !record->failure.program.empty()) {
        const std::string& program = record->failure.program;
        outcome.failure.tool = program.substr(program.find_last_of('/') + 1);
    }
    // The plug-in's hint is worded for any host; kxiscsi's user is told its commands and flags.
    const Advice advice = record ? adviceFor(error.hint, record->nextStep, record->nextStepArgs)
                                 : adviceFor(error.hint, std::string(), {});
    detail.hint = advice.hint;
    outcome.failure.hintId = advice.id;
    outcome.failure.moduleHint = advice.moduleHint;
}

VolumeOptions::VolumeOptions(const Invocation& inv, const Secrets& secrets) {
    for (const ChapKind& kind : chapKinds()) {
        const ChapAccount& account = inv.*kind.account;
        if (!account.user) continue;
        m_options.*kind.userMember = account.user->c_str();
        m_options.*kind.passwordMember = (secrets.*kind.secret).c_str();
    }
    if (!inv.ifaces.empty()) {
        for (const std::string& iface : inv.ifaces) m_ifaces.push_back(iface.c_str());
        m_ifaces.push_back(nullptr);
        m_options.ifaces = m_ifaces.data();
    }
    m_options.allPortals = inv.allPortals;
    m_options.deleteRecords = inv.deleteRecords;
    m_options.force = inv.force;
    m_options.waitSeconds = inv.waitSeconds;
    m_options.startup = inv.startup;
    m_options.check = inv.check;
    m_options.prune = inv.prune;
    m_options.minPaths = inv.minPaths;
    m_options.bootVolume = inv.bootVolume;
    m_options.replacementTimeout = inv.replacementTimeout;
}

Outcome runAttach(const Invocation& inv, PluginApi& plugin, const Secrets& secrets) {
    const VolumeOptions options(inv, secrets);
    const Answer<KxAttachReport> answer = plugin.attach(inv.operands[0], inv.operands[1], options.get());
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    Outcome outcome;
    takeReport(answer, outcome);
    attachAnswer(inv, answer.report, outcome);
    takeChanges(answer.report, answer.served == Served::Current, outcome);
    if (answer.served == Served::Current) outcome.fields["records"] = nodeRecordsJson(answer.report.records);
    return outcome;
}

Outcome runDetach(const Invocation& inv, PluginApi& plugin, const Secrets& secrets) {
    const VolumeOptions options(inv, secrets);
    const Answer<KxDetachReport> answer = plugin.detach(inv.operands[0], inv.operands[1], options.get());
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    Outcome outcome;
    takeReport(answer, outcome);
    detachAnswer(inv, answer.report, outcome);
    takeChanges(answer.report, answer.served == Served::Current, outcome);
    return outcome;
}

Outcome runRescan(const Invocation& inv, PluginApi& plugin, const Secrets& secrets) {
    const VolumeOptions options(inv, secrets);
    const Answer<KxRescanReport> answer = plugin.rescan(inv.operands[0], inv.operands[1], options.get());
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    const KxRescanReport& r = answer.report;
    Outcome outcome;
    takeReport(answer, outcome);
    takeChanges(r, true, outcome);
    nlohmann::json devices = nlohmann::json::array();
    for (const KxRescanDevice& d : r.devices) {
        std::string line = d.device + "  " + d.kind;
        if (!d.lun.empty()) line += "  " + d.lun;
        // A check reads the sizes once: there is no after.
        line +=
            "  " + (inv.check ? sizeOrNone(d.sizeBefore) : sizeOrNone(d.sizeBefore) + " -> " + sizeOrNone(d.sizeAfter));
        outcome.lines.push_back(line);
        devices.push_back({{"device", d.device},
                           {"kind", d.kind},
                           {"hctl", d.lun.empty() ? nlohmann::json(nullptr) : nlohmann::json(d.lun)},
                           {"lun", lunOf(d.lun)},
                           {"size_before", sizeJson(d.sizeBefore)},
                           {"size_after", sizeJson(d.sizeAfter)}});
    }
    outcome.fields = {{"devices", devices}};
    return outcome;
}

const char* verdictName(KxVerdict verdict) {
    switch (verdict) {
    case KxVerdictHealthy:
        return "healthy";
    case KxVerdictDegraded:
        return "degraded";
    case KxVerdictFailed:
        return "failed";
    case KxVerdictUnknown:
        break;
    }
    return "unknown";
}

nlohmann::json volumeJson(const KxVolumeHealth& volume) {
    nlohmann::json paths = nlohmann::json::array();
    for (const KxPath& path : volume.paths) paths.push_back(pathJson(path));
    nlohmann::json maps = nlohmann::json::array();
    for (const KxMapHealth& map : volume.maps) maps.push_back(mapHealthJson(map));
    return {{"target", volume.target},
            {"verdict", verdictName(volume.verdict)},
            {"why", volume.why},
            {"paths", paths},
            {"maps", maps},
            {"boot", volume.boot},
            {"boot_why", volume.boot ? nlohmann::json(volume.bootWhy) : nlohmann::json(nullptr)}};
}

int activePaths(const KxVolumeHealth& volume) {
    int active = 0;
    for (const KxPath& path : volume.paths) active += path.active ? 1 : 0;
    return active;
}

Outcome runStatus(const Invocation& inv, PluginApi& plugin, const Secrets&) {
    const std::string iqn = inv.operands.empty() ? std::string() : inv.operands[0];
    const Answer<KxStatusReport> answer = plugin.status(iqn);
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    const KxStatusReport& s = answer.report;
    Outcome outcome;
    takeReport(answer, outcome);
    outcome.notes = s.notes;

    // What a failed status could not read is not shown, not even as "none" (iscsiadm could not
    // list the node records: the caller is not root, iscsiadm is missing).
    std::vector<std::string>& out = outcome.lines;
    if (s.sessionsRead) out.push_back(s.sessions.empty() ? "Sessions: none" : "Sessions:");
    for (const KxVolumeSession& session : s.sessions) {
        out.push_back("  " + std::to_string(session.sid) + "  " + session.target + "  " + session.portal + "  " +
                      session.transport + "  " + session.state);
        for (const KxVolumeDisk& d : session.disks) {
            std::string line = "      " + d.device + "  " + d.lun + "  " + humanSize(d.sizeBytes) + "  " + d.state;
            const std::string uses = usesText(d.heldBy, d.mounts, d.swap);
            if (!uses.empty()) line += "  " + uses;
            out.push_back(line);
        }
    }
    if (!s.stacked.empty()) out.push_back("Stacked on them:");
    for (const KxVolumeStacked& m : s.stacked) {
        std::string line = "  " + m.path + "  " + m.kind;
        if (m.path != m.device) line += " " + m.device;
        line += "  on " + kxtk::join(m.on);
        const std::string uses = usesText(m.heldBy, m.mounts, m.swap);
        if (!uses.empty()) line += "  " + uses;
        out.push_back(line);
    }
    // A plug-in of 1.3 judges each volume by its paths.
    const bool judged = answer.served == Served::Current && s.sessionsRead;
    if (judged && !s.volumes.empty()) out.push_back("Volumes:");
    for (const KxVolumeHealth& volume : s.volumes) {
        std::string line = "  " + volume.target + "  " + verdictName(volume.verdict) + "  " +
                           std::to_string(activePaths(volume)) + " of " + std::to_string(volume.paths.size()) +
                           " paths active";
        if (!volume.why.empty()) line += ": " + volume.why;
        // The host runs from it: a logout, detach or delete refuses it.
        if (volume.boot) line += "  boot (" + volume.bootWhy + ")";
        out.push_back(line);
        for (const KxPath& path : volume.paths) out.push_back("      " + pathLine(path));
        for (const KxMapHealth& map : volume.maps) out.push_back("      " + mapLine(map));
    }
    if (s.recordsRead) out.push_back(s.records.empty() ? "Node records: none" : "Node records:");
    for (const KxRecordState& state : s.records) {
        const KxNodeRecord& record = state.record;
        std::string line = "  " + record.target + "  " + record.portal + "," + std::to_string(record.tpgt);
        if (!state.iface.empty() && state.iface != "default") line += "  iface " + state.iface;
        line += "  startup " + (record.startup.empty() ? std::string("-") : record.startup);
        if (!state.connStartup.empty() && state.connStartup != record.startup)
            line += "  node.conn[0].startup " + state.connStartup;
        out.push_back(line);
    }

    // JSON leaves out what was not read, as the text does.
    if (s.sessionsRead) {
        outcome.fields["sessions"] = sessionsJson(s.sessions);
        outcome.fields["stacked"] = stackedListJson(s.stacked);
    }
    if (judged) {
        nlohmann::json volumes = nlohmann::json::array();
        for (const KxVolumeHealth& volume : s.volumes) volumes.push_back(volumeJson(volume));
        outcome.fields["volumes"] = volumes;
    }
    if (s.recordsRead) {
        nlohmann::json records = nlohmann::json::array();
        for (const KxRecordState& state : s.records) records.push_back(recordStateJson(state));
        outcome.fields["records"] = records;
    }
    return outcome;
}

}  // namespace kxcli
