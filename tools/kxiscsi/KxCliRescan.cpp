// rescan: a plain command on the plug-in's KxRescanVolume (KXISCSI_1.2), each device with its
// size before and after the rescan, in bytes.
#include <dlfcn.h>

#include <string>

#include "KxCli.h"
#include "kxiscsi/KxVolume.h"

namespace kxcli {
namespace {

// Looks up the plug-in's rescan function, calls it with the portal and target name from the
// command line, and turns its report into an Outcome. The lookup comes first, so a plug-in without
// the symbol ends in a failure before anything is rescanned. Error, notes and devices are then
// copied one after another, the devices both as text lines and as JSON fields. rescanCommand()
// ties the handler to its name, help, operands and options.
Outcome runRescan(const Invocation& inv, const LoadedPlugin& plugin, const char*) {
    auto rescan = reinterpret_cast<KxRescanVolumeFn>(dlsym(plugin.handle(), KXVOLUME_RESCAN_SYMBOL));
    if (rescan == nullptr) {
        return Outcome::failure(kExitUnavailable,
                                "the plug-in " + plugin.path() + " has no KxRescanVolume (it came with KXISCSI_1.2)");
    }
    KxVolumeOptions options;
    options.allPortals = inv.allPortals;
    options.waitSeconds = inv.waitSeconds;
    const KxRescanReport r = rescan(inv.operands[0].c_str(), inv.operands[1].c_str(), options);
    Outcome outcome;
    // There is no early return here: a failed rescan still hands on its notes, devices and
    // actions.
    if (!r.ok) {
        outcome.status = kExitFailed;
        outcome.error = r.error.message;
        outcome.detail.code = r.error.code;
        outcome.detail.name = r.error.name;
        outcome.detail.meaning = r.error.meaning;
        outcome.detail.hint =
            kxiscsiAdvice(KxIscsiadmError{r.error.code, r.error.name, r.error.meaning, r.error.hint}, inv.operands[1]);
    }
    outcome.notes = r.notes;
    nlohmann::json devices = nlohmann::json::array();
    for (const KxRescanDevice& d : r.devices) {
        // An empty LUN drops its separator too. Sizes stay in plain bytes, so a disk grown from 1
        // GiB to 2 GiB ends in "1073741824 -> 2147483648".
        outcome.lines.push_back(d.device + "  " + d.kind + (d.lun.empty() ? "" : "  " + d.lun) + "  " +
                                std::to_string(d.sizeBefore) + " -> " + std::to_string(d.sizeAfter));
        devices.push_back({{"device", d.device},
                           {"kind", d.kind},
                           {"lun", d.lun},
                           {"size_before", d.sizeBefore},
                           {"size_after", d.sizeAfter}});
    }
    outcome.fields = {{"devices", devices}, {"changed", r.changed}, {"actions", r.actions}};
    return outcome;
}

}  // namespace

// The operands must stay in this order, because runRescan reads PORTAL as operands[0] and IQN as
// operands[1].
CommandSpec rescanCommand() {
    return {"rescan",
            "rescan a target's sessions for grown disks and new LUNs",
            "Rescans the sessions of target IQN through PORTAL (with --all-portals: every session of it): "
            "each disk's size and the target's new LUNs. It waits up to --wait SECONDS (default 30) for "
            "new disks and their multipath maps, then resizes each multipath map whose paths all show a "
            "larger size (multipathd resize map NAME; where multipathd does not run the map keeps its "
            "size). File systems are not grown. Prints each device with its size in bytes before and "
            "after. With --json: \"devices\", \"changed\" and \"actions\".",
            {{"PORTAL", "target portal: ADDRESS or ADDRESS:PORT, e.g. 192.0.2.10 or 192.0.2.10:3260", true},
             {"IQN", "target name, e.g. iqn.2001-05.com.example:storage.disk1", true}},
            runRescan,
            kAllPortals | kWait};
}

}  // namespace kxcli
