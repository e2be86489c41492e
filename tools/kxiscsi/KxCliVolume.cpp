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

std::string humanSize(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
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

nlohmann::json usesJson(const std::vector<KxVolumeUse>& uses) {
    nlohmann::json list = nlohmann::json::array();
    for (const KxVolumeUse& use : uses) {
        nlohmann::json one = {{"device", use.device}, {"use", use.use}, {"by", use.by}};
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
    // A refusal names what holds the disks, a failure what is left: the reason stands on its own.
    outcome.failure.ownReason = !r.uses.empty() || !r.left.empty();
    // A check removes nothing, whatever its report would list.
    if (!inv.check)
        for (const std::string& item : r.removed) outcome.lines.push_back("removed " + item);
    outcome.fields = {{"removed", r.removed}, {"uses", usesJson(r.uses)}, {"left", r.left}};
}

// "16.0 MiB", or "none" where the device is not there (size 0).
std::string sizeOrNone(std::uint64_t bytes) {
    return bytes == 0 ? std::string("none") : humanSize(bytes);
}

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

Outcome runStatus(const Invocation& inv, PluginApi& plugin, const Secrets&) {
    const std::string iqn = inv.operands.empty() ? std::string() : inv.operands[0];
    const Answer<KxVolumeStatus> answer = plugin.status(iqn);
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    const KxVolumeStatus& s = answer.report;
    Outcome outcome;
    takeReport(answer, outcome);

    // A status that failed could not read all of it (iscsiadm could not list the node records: the
    // caller is not root, iscsiadm is missing): what it did not read is not shown, not even as
    // "none", and an empty part may be one it never read.
    const bool whole = s.ok;
    std::vector<std::string>& out = outcome.lines;
    if (whole || !s.sessions.empty()) out.push_back(s.sessions.empty() ? "Sessions: none" : "Sessions:");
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
    if (whole || !s.records.empty()) out.push_back(s.records.empty() ? "Node records: none" : "Node records:");
    for (const KxNodeRecord& record : s.records) {
        out.push_back("  " + record.target + "  " + record.portal + "," + std::to_string(record.tpgt) + "  startup " +
                      (record.startup.empty() ? "-" : record.startup));
    }

    // JSON leaves out what was not read, as the text does.
    if (whole || !s.sessions.empty()) outcome.fields["sessions"] = sessionsJson(s.sessions);
    if (whole || !s.stacked.empty()) outcome.fields["stacked"] = stackedListJson(s.stacked);
    if (whole || !s.records.empty()) outcome.fields["records"] = nodeRecordsJson(s.records);
    return outcome;
}

}  // namespace kxcli
