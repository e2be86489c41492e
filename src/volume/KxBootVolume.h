// What makes a target's sessions the host's own: a file system that the running system stands on
// ("/", "/boot", "/usr") mounted on their disks or on what is built on them, or the target being
// the firmware's boot target (iBFT, as `iscsiadm -m fw` lists it). A logoff, a detach and a
// deletion of the records refuse such a target, force or not, unless told bootVolume; a status
// marks it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxLineSink.h"
#include "KxNodeErrors.h"
#include "KxPortal.h"
#include "KxVolumeView.h"

namespace kxiscsi {
namespace detail {

// A target the firmware boots from, as `iscsiadm -m fw` prints it.
struct FirmwareTarget {
    std::string target;  // node.name
    Portal portal;       // node.conn[0].address, node.conn[0].port (0 where it is no port)
};

// The targets of `iscsiadm -m fw`'s output: one per "# BEGIN RECORD" ... "# END RECORD" block that
// has a node.name and a node.conn[0].address. The blocks also hold the firmware's CHAP secrets,
// which are not kept. Linear in the text.
std::vector<FirmwareTarget> ParseFirmwareTargets(std::string_view text);

// The firmware's boot targets: `iscsiadm -m fw` (it reads the firmware's tables in sysfs and takes
// no lock). None where iscsiadm exits with any other status than 0, as it does on a host whose
// firmware has no boot target (21, or 22 without /sys/firmware), or cannot be run: that is no
// failure. Its output is neither logged nor kept, since it holds the firmware's CHAP secrets.
std::vector<FirmwareTarget> ReadFirmwareTargets(LineSink& log);

// One reason why a target's sessions carry the running system.
struct BootReason {
    std::string disk;  // the disk it is about ("sdb"); empty for a session's
    int sid = 0;       // the session it is about; 0 for a disk's
    // "/dev/sdb carries / (the root file system)", "/dev/sdb carries /boot (the boot files, on
    // /dev/sdb1)", "session 3 through 192.0.2.10:3260 goes to the firmware's boot target (iBFT)"
    std::string text;
};

// The disks of `stack` (those it was read from) that carry a file system of the running system
// (`system`, as KxStorageTree::systemMounts gives them), mounted on the disk itself or on anything
// built on it, each disk and mount point once.
std::vector<BootReason> SystemMountsOn(const StackView& stack, const std::vector<KxMount>& mounts,
                                       const std::vector<KxSystemMount>& system);

// The sessions of `sessions` that go to one of `firmware`'s targets: its name, and its portal
// (any port where the firmware gives none).
std::vector<BootReason> FirmwareSessions(const std::vector<KxIscsiSession>& sessions,
                                         const std::vector<FirmwareTarget>& firmware);

// Judges `reasons` for a call about to `action` ("detach iqn.x"): with bootVolume each becomes a
// note ("boot volume: going on although /dev/sdb carries / (the root file system)"), and nothing
// refuses; without it the refusal of the first step that found one (BootRefusal). A call asks the
// system's mounts first, which cost nothing, and the firmware (a run of iscsiadm) only once nothing
// else refuses it.
bool JudgeBoot(LineSink& log, const std::vector<BootReason>& reasons, bool bootVolume, const std::string& action,
               std::vector<std::string>& notes, Fault& refusal);

// Marks each of `volumes` (by target) whose sessions among `sessions` carry the running system,
// with why: the system's mounts on `stack` (the stack on the sessions' disks) and the firmware's
// boot targets, which are asked where there is a volume.
void MarkBootVolumes(LineSink& log, const std::vector<KxIscsiSession>& sessions, const StackView& stack,
                     std::vector<KxVolumeHealth>& volumes);

// The texts of `reasons`, "; " between them.
std::string BootWhy(const std::vector<BootReason>& reasons);

// The refusal of `action` ("log off iqn.x", "detach iqn.x") for `why`: "refusing to detach iqn.x:
// /dev/sdb carries / (the root file system): the host runs from it", with its next step.
Fault BootRefusal(const std::string& action, const std::string& why);

}  // namespace detail
}  // namespace kxiscsi
