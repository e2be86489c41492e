// attach, detach and status: kxiscsi's commands on the plug-in's volume functions
// (kxiscsi/KxVolume.h), found with dlsym under their KXISCSI_1.1 names.
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KxCli.h"
#include "kxiscsi/KxVolume.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace kxcli {
namespace {

template <class Fn>
Fn lookUp(const LoadedPlugin& plugin, const char* symbol) {
    return reinterpret_cast<Fn>(dlsym(plugin.handle(), symbol));
}

Outcome noFunction(const LoadedPlugin& plugin, const char* name) {
    return Outcome::failure(kExitUnavailable, "the plug-in " + plugin.path() + " has no " + name +
                                                  " (the volume functions came with KXISCSI_1.1)");
}

void takeError(const KxVolumeError& error, const std::string& iqn, Outcome& outcome) {
    outcome.status = kExitFailed;
    outcome.error = error.message;
    outcome.detail.code = error.code;
    outcome.detail.name = error.name;
    outcome.detail.meaning = error.meaning;
    outcome.detail.hint = error.hint;
    // The plug-in's hint is worded for any host; kxiscsi's user is told its commands and flags.
    outcome.detail.hint = kxiscsiAdvice(outcome.detail, iqn);
}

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

KxAttachOptions attachOptions(const Invocation& inv, const char* password) {
    KxAttachOptions options;
    if (inv.chapUser) {
        options.chapUser = inv.chapUser->c_str();
        options.chapPassword = password;
    }
    options.allPortals = inv.allPortals;
    options.waitSeconds = inv.waitSeconds;
    return options;
}

}  // namespace

Outcome runAttach(const Invocation& inv, const LoadedPlugin& plugin, const char* password) {
    auto attach = lookUp<KxAttachVolumeFn>(plugin, KXVOLUME_ATTACH_SYMBOL);
    if (attach == nullptr) return noFunction(plugin, "KxAttachVolume");
    const KxAttachResult r =
        attach(*plugin.instance(), inv.operands[0].c_str(), inv.operands[1].c_str(), attachOptions(inv, password));
    Outcome outcome;
    if (!r.ok) takeError(r.error, inv.operands[1], outcome);
    outcome.notes = r.notes;
    if (r.ok) outcome.lines = r.devices;
    nlohmann::json maps = stackedListJson(r.maps);
    outcome.fields = {{"devices", r.devices}, {"sessions", sessionsJson(r.sessions)}, {"maps", maps}};
    return outcome;
}

Outcome runDetach(const Invocation& inv, const LoadedPlugin& plugin, const char*) {
    auto detach = lookUp<KxDetachVolumeFn>(plugin, KXVOLUME_DETACH_SYMBOL);
    if (detach == nullptr) return noFunction(plugin, "KxDetachVolume");
    KxDetachOptions options;
    options.allPortals = inv.allPortals;
    options.deleteRecords = inv.deleteRecords;
    options.force = inv.force;
    options.waitSeconds = inv.waitSeconds;
    const KxDetachResult r = detach(*plugin.instance(), inv.operands[0].c_str(), inv.operands[1].c_str(), options);
    Outcome outcome;
    if (!r.ok) takeError(r.error, inv.operands[1], outcome);
    // A refusal names what holds the disks, a failure what is left: the reason stands on its own.
    outcome.ownReason = !r.uses.empty() || !r.left.empty();
    outcome.notes = r.notes;
    for (const std::string& item : r.removed) outcome.lines.push_back("removed " + item);
    nlohmann::json uses = nlohmann::json::array();
    for (const KxVolumeUse& use : r.uses) {
        nlohmann::json one = {{"device", use.device}, {"use", use.use}, {"by", use.by}};
        if (use.pid != 0) {
            one["pid"] = use.pid;
            one["command"] = use.command;
        }
        uses.push_back(std::move(one));
    }
    outcome.fields = {{"removed", r.removed}, {"uses", uses}, {"left", r.left}};
    return outcome;
}

Outcome runStatus(const Invocation& inv, const LoadedPlugin& plugin, const char*) {
    auto status = lookUp<KxGetVolumeStatusFn>(plugin, KXVOLUME_STATUS_SYMBOL);
    if (status == nullptr) return noFunction(plugin, "KxGetVolumeStatus");
    const std::string iqn = inv.operands.empty() ? std::string() : inv.operands[0];
    const KxVolumeStatus s = status(iqn.c_str());
    Outcome outcome;
    if (!s.ok) takeError(s.error, iqn, outcome);

    std::vector<std::string>& out = outcome.lines;
    out.push_back(s.sessions.empty() ? "Sessions: none" : "Sessions:");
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
    out.push_back(s.records.empty() ? "Node records: none" : "Node records:");
    for (const KxNodeRecord& record : s.records) {
        out.push_back("  " + record.target + "  " + record.portal + "," + std::to_string(record.tpgt) + "  startup " +
                      (record.startup.empty() ? "-" : record.startup));
    }

    nlohmann::json records = nlohmann::json::array();
    for (const KxNodeRecord& record : s.records) {
        records.push_back(
            {{"target", record.target}, {"portal", record.portal}, {"tpgt", record.tpgt}, {"startup", record.startup}});
    }
    outcome.fields = {
        {"sessions", sessionsJson(s.sessions)}, {"stacked", stackedListJson(s.stacked)}, {"records", records}};
    return outcome;
}

std::optional<std::vector<std::string>> devicePortals(const LoadedPlugin& plugin, const std::string& device) {
    auto portals = lookUp<KxGetDevicePortalsFn>(plugin, KXVOLUME_PORTALS_SYMBOL);
    if (portals == nullptr) return std::nullopt;
    const KxDevicePortals p = portals(device.c_str());
    return p.portals;
}

}  // namespace kxcli
