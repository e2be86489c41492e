// attach, detach, rescan and status: kxiscsi's commands on the plug-in's volume functions
// (kxiscsi/KxVolume.h), found with dlsym under their names: those of KXISCSI_1.2 where the plug-in
// has them, else those of KXISCSI_1.1. Also what every command on a volume function shares: the
// options it takes, its errors, an older plug-in.
#include <cstdio>
#include <string>
#include <vector>

#include "KxCli.h"
#include "kxiscsi/KxVolume.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace kxcli {
namespace {

// The options that only the 1.2 functions take, the first of them that `inv` gives; empty for none.
std::string optionOf12(const Invocation& inv) {
    // The order of the tests decides which option a refusal names: with both --iface and --check
    // given, it is --iface. The 1.1 calls below pass none of these on, so an option missing here
    // would be dropped silently; a --check would then become a real attach or detach.
    if (!inv.ifaces.empty()) return "--iface";
    if (inv.check) return "--check";
    if (inv.startup != KxStartupDefault) return "--startup";
    if (inv.chapIn.user) return "--chap-user-in";
    if (inv.discoveryChap.user) return "--discovery-chap-user";
    return std::string();
}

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

// Fills the options of the 1.1 attach. Only the initiator's CHAP account is carried over, since
// withoutFunction() has already refused a target or discovery account by the time runAttach gets
// here.
KxAttachOptions attachOptions(const Invocation& inv, const char* password) {
    KxAttachOptions options;
    if (inv.chap.user) {
        options.chapUser = inv.chap.user->c_str();
        options.chapPassword = password;
    }
    options.allPortals = inv.allPortals;
    options.waitSeconds = inv.waitSeconds;
    return options;
}

// An attach's answer, from KxAttachVolume or KxAttachVolumeEx: the devices a host uses.
template <class Report>
void attachAnswer(const Invocation& inv, const Report& r, Outcome& outcome) {
    // A failure does not end the answer: the sessions and maps in the report still go into the
    // fields.
    if (!r.ok) takeError(r.error, inv.operands[1], outcome);
    // The text lists devices only after a real attach that succeeded. After a check or a failure
    // they appear in the JSON fields alone.
    if (r.ok && !inv.check) outcome.lines = r.devices;
    // This assigns the whole of fields, so a caller that adds a key must do so after this call, as
    // runAttach does with "records".
    outcome.fields = {
        {"devices", r.devices}, {"sessions", sessionsJson(r.sessions)}, {"maps", stackedListJson(r.maps)}};
}

// A detach's answer, from KxDetachVolume or KxDetachVolumeEx: what it removed.
template <class Report>
void detachAnswer(const Invocation& inv, const Report& r, Outcome& outcome) {
    if (!r.ok) takeError(r.error, inv.operands[1], outcome);
    // A refusal names what holds the disks, a failure what is left: the reason stands on its own.
    outcome.ownReason = !r.uses.empty() || !r.left.empty();
    // A check removes nothing, whatever its report would list.
    if (!inv.check)
        for (const std::string& item : r.removed) outcome.lines.push_back("removed " + item);
    // Unlike the text lines, "removed" is filled for a check too, straight from the report.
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

// Builds the failure for a function the plug-in lacks. With neededBy "--iface" the text reads "has
// no KxAttachVolumeEx, which --iface needs (it came with KXISCSI_1.2)"; an empty neededBy leaves
// the middle part out.
Outcome noFunction(const LoadedPlugin& plugin, const char* name, const char* release, const std::string& neededBy) {
    std::string why = "the plug-in " + plugin.path() + " has no " + name;
    if (!neededBy.empty()) why += ", which " + neededBy + " needs";
    // The conversion to std::string makes this compare the text; two const char* would compare
    // addresses.
    if (std::string(release) == "1.1")
        return Outcome::failure(kExitUnavailable, why + " (the volume functions came with KXISCSI_1.1)");
    return Outcome::failure(kExitUnavailable, why + " (it came with KXISCSI_" + release + ")");
}

// Decides whether a command may fall back to its 1.1 function: nullopt means it may, a value is
// the refusal to return. Call it once the 1.2 lookup has failed and before the 1.1 function runs.
std::optional<Outcome> withoutFunction(const Invocation& inv, const LoadedPlugin& plugin, const char* name) {
    const std::string option = optionOf12(inv);
    if (option.empty()) return std::nullopt;
    return noFunction(plugin, name, "1.2", option);
}

// Copies a plug-in error into the outcome and marks it failed. All of detail has to be filled
// before the last step, because kxiscsiAdvice() gets the whole of it and its answer replaces the
// hint.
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

// Gathers the command line into the options of the 1.2 functions. Each entry of chapKinds() holds
// member pointers: where the account sits in inv, where its password sits in secrets, and which
// two option members take them. The c_str() pointers borrow from inv and secrets, so both must
// outlive this object and stay unchanged.
VolumeOptions::VolumeOptions(const Invocation& inv, const Secrets& secrets) {
    for (const ChapKind& kind : chapKinds()) {
        const ChapAccount& account = inv.*kind.account;
        // Without a user name both members keep their defaults, so a password is never passed on
        // its own.
        if (!account.user) continue;
        m_options.*kind.userMember = account.user->c_str();
        m_options.*kind.passwordMember = (secrets.*kind.secret).c_str();
    }
    if (!inv.ifaces.empty()) {
        for (const std::string& iface : inv.ifaces) m_ifaces.push_back(iface.c_str());
        // The options receive a bare pointer without a count, so the null entry marks the end of
        // the list.
        m_ifaces.push_back(nullptr);
        // data() is taken after the last push_back, since a growing vector may move its storage
        // and leave an earlier pointer dangling.
        m_options.ifaces = m_ifaces.data();
    }
    m_options.allPortals = inv.allPortals;
    m_options.deleteRecords = inv.deleteRecords;
    m_options.force = inv.force;
    m_options.waitSeconds = inv.waitSeconds;
    m_options.startup = inv.startup;
    m_options.check = inv.check;
}

// Attaches through the 1.2 function where the plug-in exports it, else through the 1.1 one. The
// symbol lookup alone decides; no version number is compared.
Outcome runAttach(const Invocation& inv, const LoadedPlugin& plugin, const Secrets& secrets) {
    const char* portal = inv.operands[0].c_str();
    const char* iqn = inv.operands[1].c_str();
    Outcome outcome;
    if (auto attach = volumeFunction<KxAttachVolumeExFn>(plugin, KXVOLUME_ATTACH_EX_SYMBOL)) {
        // The options stay in a named local for the whole call, because what get() returns refers
        // to the interface list this object owns.
        const VolumeOptions options(inv, secrets);
        const KxAttachReport r = attach(*plugin.instance(), portal, iqn, options.get());
        attachAnswer(inv, r, outcome);
        takeChanges(r, outcome);
        // Added after attachAnswer(), whose assignment to fields would otherwise wipe it out.
        outcome.fields["records"] = nodeRecordsJson(r.records);
        return outcome;
    }
    // This has to stand before the 1.1 lookup: an option the older function can't honour must stop
    // the command before anything is attached.
    if (std::optional<Outcome> refused = withoutFunction(inv, plugin, "KxAttachVolumeEx")) return *refused;
    auto attach = volumeFunction<KxAttachVolumeFn>(plugin, KXVOLUME_ATTACH_SYMBOL);
    if (attach == nullptr) return noFunction(plugin, "KxAttachVolume", "1.1");
    const KxAttachResult r = attach(*plugin.instance(), portal, iqn, attachOptions(inv, secrets.chap.c_str()));
    attachAnswer(inv, r, outcome);
    outcome.notes = r.notes;
    return outcome;
}

// Takes the same route as runAttach: the 1.2 function, else a refusal of options that need it,
// else the 1.1 function.
Outcome runDetach(const Invocation& inv, const LoadedPlugin& plugin, const Secrets& secrets) {
    const char* portal = inv.operands[0].c_str();
    const char* iqn = inv.operands[1].c_str();
    Outcome outcome;
    if (auto detach = volumeFunction<KxDetachVolumeExFn>(plugin, KXVOLUME_DETACH_EX_SYMBOL)) {
        const VolumeOptions options(inv, secrets);
        const KxDetachReport r = detach(*plugin.instance(), portal, iqn, options.get());
        detachAnswer(inv, r, outcome);
        takeChanges(r, outcome);
        return outcome;
    }
    // Without this stop a --check on an older plug-in would go on to a real detach, as the options
    // copied below have no place for it.
    if (std::optional<Outcome> refused = withoutFunction(inv, plugin, "KxDetachVolumeEx")) return *refused;
    auto detach = volumeFunction<KxDetachVolumeFn>(plugin, KXVOLUME_DETACH_SYMBOL);
    if (detach == nullptr) return noFunction(plugin, "KxDetachVolume", "1.1");
    KxDetachOptions options;
    options.allPortals = inv.allPortals;
    options.deleteRecords = inv.deleteRecords;
    options.force = inv.force;
    options.waitSeconds = inv.waitSeconds;
    const KxDetachResult r = detach(*plugin.instance(), portal, iqn, options);
    detachAnswer(inv, r, outcome);
    outcome.notes = r.notes;
    return outcome;
}

// Has no older function to fall back on, so a missing symbol is an error whatever options were
// given.
Outcome runRescan(const Invocation& inv, const LoadedPlugin& plugin, const Secrets& secrets) {
    auto rescan = volumeFunction<KxRescanVolumeFn>(plugin, KXVOLUME_RESCAN_SYMBOL);
    if (rescan == nullptr) return noFunction(plugin, "KxRescanVolume", "1.2");
    const VolumeOptions options(inv, secrets);
    const KxRescanReport r = rescan(inv.operands[0].c_str(), inv.operands[1].c_str(), options.get());
    Outcome outcome;
    if (!r.ok) takeError(r.error, inv.operands[1], outcome);
    takeChanges(r, outcome);
    nlohmann::json devices = nlohmann::json::array();
    for (const KxRescanDevice& d : r.devices) {
        // A disk that grew reads like "/dev/sdb  disk  2:0:0:1  1.0 GiB -> 2.0 GiB", and one that
        // was not there before shows "none" on the left.
        std::string line = d.device + "  " + d.kind;
        if (!d.lun.empty()) line += "  " + d.lun;
        // A check reads the sizes once: there is no after.
        line +=
            "  " + (inv.check ? sizeOrNone(d.sizeBefore) : sizeOrNone(d.sizeBefore) + " -> " + sizeOrNone(d.sizeAfter));
        outcome.lines.push_back(line);
        // Both sizes come from the report as they stand, for a check too, and a 0 becomes null.
        // "hctl" is null, not an empty string, where the device has no address.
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

Outcome runStatus(const Invocation& inv, const LoadedPlugin& plugin, const Secrets&) {
    auto status = volumeFunction<KxGetVolumeStatusFn>(plugin, KXVOLUME_STATUS_SYMBOL);
    if (status == nullptr) return noFunction(plugin, "KxGetVolumeStatus", "1.1");
    // The target name is optional here and is the first operand, while the other commands have the
    // portal there. The test for empty guards the index.
    const std::string iqn = inv.operands.empty() ? std::string() : inv.operands[0];
    const KxVolumeStatus s = status(iqn.c_str());
    Outcome outcome;
    // The lists are still printed after an error, so whatever the report holds is shown beside it.
    if (!s.ok) takeError(s.error, iqn, outcome);

    std::vector<std::string>& out = outcome.lines;
    out.push_back(s.sessions.empty() ? "Sessions: none" : "Sessions:");
    for (const KxVolumeSession& session : s.sessions) {
        out.push_back("  " + std::to_string(session.sid) + "  " + session.target + "  " + session.portal + "  " +
                      session.transport + "  " + session.state);
        for (const KxVolumeDisk& d : session.disks) {
            // In spite of its name d.lun holds the whole H:C:T:L address, which is what this
            // column shows.
            std::string line = "      " + d.device + "  " + d.lun + "  " + humanSize(d.sizeBytes) + "  " + d.state;
            const std::string uses = usesText(d.heldBy, d.mounts, d.swap);
            if (!uses.empty()) line += "  " + uses;
            out.push_back(line);
        }
    }
    // This heading appears only when there is something to list, while sessions and node records
    // say "none".
    if (!s.stacked.empty()) out.push_back("Stacked on them:");
    for (const KxVolumeStacked& m : s.stacked) {
        std::string line = "  " + m.path + "  " + m.kind;
        // The kernel device is added only where the path is another name for it, so that the same
        // name isn't printed twice.
        if (m.path != m.device) line += " " + m.device;
        line += "  on " + kxtk::join(m.on);
        const std::string uses = usesText(m.heldBy, m.mounts, m.swap);
        if (!uses.empty()) line += "  " + uses;
        out.push_back(line);
    }
    out.push_back(s.records.empty() ? "Node records: none" : "Node records:");
    for (const KxNodeRecord& record : s.records) {
        // The portal group tag follows the portal after a comma, as iscsiadm prints it. An empty
        // startup shows as "-" so the column is never blank.
        out.push_back("  " + record.target + "  " + record.portal + "," + std::to_string(record.tpgt) + "  startup " +
                      (record.startup.empty() ? "-" : record.startup));
    }

    outcome.fields = {{"sessions", sessionsJson(s.sessions)},
                      {"stacked", stackedListJson(s.stacked)},
                      {"records", nodeRecordsJson(s.records)}};
    return outcome;
}

// nullopt means that the plug-in lacks the function, while an empty list is an answer from the
// function itself. Callers must keep the two apart.
std::optional<std::vector<std::string>> devicePortals(const LoadedPlugin& plugin, const std::string& device) {
    auto portals = volumeFunction<KxGetDevicePortalsFn>(plugin, KXVOLUME_PORTALS_SYMBOL);
    if (portals == nullptr) return std::nullopt;
    const KxDevicePortals p = portals(device.c_str());
    return p.portals;
}

}  // namespace kxcli
