// The command table of kxiscsi, the check of its operands, and the commands on the KxISCSI
// operations (devices, device, target).
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "KxCliCommands.h"
#include "KxCliExplain.h"
#include "KxCliOptions.h"
#include "KxCliPluginApi.h"
#include "kxplatform/KxDeviceTree.h"
#include "kxplatform/KxHostLock.h"
#include "kxplatform/KxStorageTree.h"
#include "kxtk/KxErrno.h"
#include "kxtk/KxPortal.h"
#include "kxtk/KxText.h"

namespace kxcli {
namespace {

// An inventory that failed on a host without any iSCSI session leaves only the report runs'
// failure lines to speak ("No active sessions.", then the fallback's usage error): the kernel can
// say what the truth is. Where sysfs cannot answer, the operation's own reason stands.
void orNoSessions(Outcome& outcome) {
    CWuError error;
    if (outcome.status == kExitFailed && KxDeviceTree::getIscsiSessionCount(&error) == 0) {
        outcome.failure.message = "no iSCSI sessions on this host";
        outcome.failure.detail = KxIscsiadmError();  // the kernel's answer needs no tool's status explained
        outcome.failure.ownReason = true;
    }
}

// `devices IQN` and `device IQN` of a target that has no session: the plug-in's own reasons say
// "no iSCSI sessions on this host" (whatever the other targets have) or advise a discovery (a
// target with a record but no session), where the kernel can say what is so: the target is not
// logged on, and how to log on is the next step. Where sysfs cannot answer, the operation's own
// reason stands.
void orNotLoggedOn(const std::string& iqn, Outcome& outcome) {
    if (outcome.status != kExitFailed) return;
    CWuError error;
    const int count = KxDeviceTree::getIscsiSessionCount(&error);
    if (count < 0 || (count > 0 && !KxStorageTree::iscsiSessionsOf(iqn).empty())) return;
    outcome.failure.message = "target " + iqn + " is not logged on: " +
                              (count == 0 ? "no iSCSI sessions on this host" : "it has no session on this host");
    const Advice advice = adviceFor(std::string(), "target-not-logged-on", {iqn});
    outcome.failure.detail = KxIscsiadmError();  // the kernel's answer needs no tool's status explained
    outcome.failure.detail.hint = advice.hint;
    outcome.failure.hintId = advice.id;
    outcome.failure.moduleHint = advice.moduleHint;
    outcome.failure.ownReason = true;
}

// An operation's report into the outcome: its error, its notes.
void takeOperation(const OperationReport& report, Outcome& outcome) {
    if (!report.ok) takeError(report.error, std::nullopt, outcome);
    outcome.notes = report.notes;
}

Outcome runDevices(const Invocation& inv, PluginApi& plugin, const Secrets&) {
    const DevicesReport r = plugin.devices(inv.operands[0]).report;
    Outcome outcome;
    takeOperation(r, outcome);
    orNotLoggedOn(inv.operands[0], outcome);
    if (r.ok) {
        outcome.lines = r.devices;
        outcome.fields = {{"devices", r.devices}};
    }
    return outcome;
}

Outcome runDevice(const Invocation& inv, PluginApi& plugin, const Secrets&) {
    const DeviceReport r = plugin.device(inv.operands[0]).report;
    Outcome outcome;
    takeOperation(r, outcome);
    orNotLoggedOn(inv.operands[0], outcome);
    if (r.ok) {
        outcome.lines = {r.device};
        outcome.fields = {{"device", r.device}};
    }
    return outcome;
}

Outcome runTarget(const Invocation& inv, PluginApi& plugin, const Secrets&) {
    const std::string& device = inv.operands[0];
    const TargetReport r = plugin.target(device).report;
    Outcome outcome;
    takeOperation(r, outcome);
    orNoSessions(outcome);
    if (r.ok) {
        outcome.lines = {"portal " + r.portal, "iqn " + r.iqn};
        outcome.fields = {{"portal", r.portal}, {"iqn", r.iqn}};
        // Every portal of the device's paths, where the plug-in can tell (JSON only: the text keeps
        // its two lines).
        if (inv.json) {
            if (std::optional<std::vector<std::string>> portals = plugin.devicePortals(device))
                outcome.fields["portals"] = *portals;
        }
    }
    return outcome;
}

// What a caller who is not root reads where the host lock or iscsiadm refused a change of the
// initiator's state for that reason.
const char* const kNeedsRoot = "kxiscsi must run as root to change the initiator's state";

// iscsiadm's exit status when iscsid refuses a caller that is not root (ISCSI_ERR_ACCESS).
constexpr int kIscsiadmAccessDenied = 13;

// The commands that change the initiator's state, under the host lock (with --check they take
// none, and change nothing).
bool changesState(const Invocation& inv) {
    if (inv.check) return false;
    for (const char* name : {"discover", "login", "logout", "delete", "attach", "detach", "rescan"})
        if (inv.command == name) return true;
    return false;
}

// Whether the host lock refuses this caller for want of root: its directory is made by root only,
// its file is root's and private.
bool hostLockRefusesCaller() {
    KxHostLock lock;
    std::string why;
    if (lock.tryTake(why) != KxHostLock::Failed) return false;
    for (const std::string& reason :
         {kxtk::errnoText(EACCES), kxtk::errnoText(EPERM), std::string("(root makes it)")}) {
        if (why.find(reason) != std::string::npos) return true;
    }
    return false;
}

// Whether a failed change of state is the caller's want of root: iscsiadm's "daemon access
// denied", a next step that says iscsiadm's node database or the host lock refused the caller,
// or, from a plug-in that names no next step, a host lock that refuses this caller. A failure
// with another next step has another reason (a rescan of a target without a session is no
// matter of root).
bool refusedForWantOfRoot(const Outcome& outcome) {
    if (outcome.failure.detail.code == kIscsiadmAccessDenied) return true;
    const std::string& id = outcome.failure.hintId;
    if (id.empty() || id == "host-lock") return hostLockRefusesCaller();
    return id == "iscsiadm-6" || id == "iscsiadm-6-discovery-lock";
}

// An operand as a usage error shows it: its control characters spelled out, and a word longer
// than a line cut short (a portal of 70,000 letters is not echoed whole).
std::string shownOperand(const std::string& text) {
    constexpr std::size_t kMost = 80;
    if (text.size() <= kMost) return kxtk::shownText(text);
    return kxtk::shownText(text.substr(0, kMost)) + "... (" + std::to_string(text.size()) + " characters)";
}

// Whether `text` reads as a target's name rather than a portal: one of the iSCSI name formats'
// prefixes. Where the portal rules refuse it, the usage error asks whether the operands were
// swapped.
bool looksLikeTargetName(const std::string& text) {
    std::string lower = text.substr(0, 4);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "iqn." || lower == "eui." || lower == "naa.";
}

// Whether `text` has the whole form of an iSCSI name, which no host is named by, though the
// letters of one could be a host's name: "iqn.YYYY-MM.", "eui." and 16 hexadecimal digits, "naa."
// and 16 or 32.
bool hasTargetNameForm(const std::string& text) {
    if (!looksLikeTargetName(text)) return false;
    const std::string rest = text.substr(4);
    const auto hex = [&rest] { return rest.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos; };
    switch (std::tolower(static_cast<unsigned char>(text[0]))) {
    case 'e':
        return rest.size() == 16 && hex();
    case 'n':
        return (rest.size() == 16 || rest.size() == 32) && hex();
    default: {
        // "YYYY-MM", then the end, a "." or a ":".
        const auto digit = [&rest](std::size_t at) {
            return at < rest.size() && std::isdigit(static_cast<unsigned char>(rest[at]));
        };
        return digit(0) && digit(1) && digit(2) && digit(3) && rest.size() >= 7 && rest[4] == '-' && digit(5) &&
               digit(6) && (rest.size() == 7 || rest[7] == '.' || rest[7] == ':');
    }
    }
}

// A PORTAL by the toolkit's portal rules (kxtk::portalProblem), which the plug-in reads portals
// with, and no iSCSI name; one that reads as a target's name asks whether the operands were
// swapped.
std::optional<std::string> portalProblem(const std::string& portal) {
    std::optional<std::string> problem = kxtk::portalProblem(portal);
    if (!problem && hasTargetNameForm(portal)) problem = "is a target's name, not a portal";
    if (!problem) return std::nullopt;
    std::string why = "PORTAL \"" + shownOperand(portal) + "\" " + *problem;
    if (looksLikeTargetName(portal)) why += "; PORTAL and IQN swapped?";
    return why;
}

std::optional<std::string> deviceProblem(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        const int error = errno;
        if (error != ENOENT) return "cannot examine DEVICE " + shownOperand(device) + ": " + kxtk::errnoText(error);
        std::string why = "DEVICE " + shownOperand(device) + " does not exist";
        struct stat named {};
        // "target sdb": a device is named by its path.
        if (device.find('/') == std::string::npos && ::stat(("/dev/" + device).c_str(), &named) == 0 &&
            S_ISBLK(named.st_mode))
            why += " (did you mean /dev/" + shownOperand(device) + "?)";
        return why;
    }
    if (!S_ISBLK(st.st_mode)) return "DEVICE " + shownOperand(device) + " is not a block device";
    return std::nullopt;
}

const Operand kPortal{"PORTAL",
                      "target portal: ADDRESS, ADDRESS:PORT or [IPV6]:PORT, e.g. 192.0.2.10 or 192.0.2.10:3260 "
                      "(one that names no host is a usage error)",
                      true};
const Operand kIqn{"IQN", "target name, e.g. iqn.2001-05.com.example:storage.disk1", true};
const Operand kDevice{"DEVICE", "block device: /dev/sdb, /dev/sdb1, /dev/dm-0, /dev/mapper/NAME", true};
const Operand kSomeIqn{"IQN", "only the sessions and node records of this target", false};
const Operand kSomeVolume{"IQN", "only the volume of this target", false};

}  // namespace

const std::vector<CommandSpec>& commandTable() {
    static const std::vector<CommandSpec> table = {
        {"discover",
         "discover the targets that a portal offers",
         "Asks PORTAL for the targets it offers (sendtargets discovery), records each of them as a node of "
         "the initiator, so that they can be logged on to, and prints the records the portal offers, one per "
         "line as iscsiadm does: PORTAL,TPGT IQN, with (new) after those this discovery added (and the iface "
         "of a record of an iface other than default). Records that exist keep their settings (CHAP, "
         "node.startup, timeouts): a discovery adds the records that are new and rewrites none. The node "
         "records of PORTAL, through the ifaces discovered, of targets that it no longer offers are kept "
         "and listed after the others with (stale); --prune deletes them, (stale, deleted), except one "
         "that a session goes through. --iface NAME, once for each iface, discovers through each of those "
         "iface records. "
         "With --discovery-chap-user USER the portal is asked with CHAP, set on its discovery record first; "
         "the password comes from the first line of --discovery-chap-password-file FILE or of stdin "
         "(--discovery-chap-password-stdin), never from the command line or the environment. --check asks "
         "the portal without writing a record (iscsiadm's -o nonpersistent) and says which records would be "
         "new. With --json: \"records\" (target, portal, tpgt, iface, startup, new), \"stale\" (target, "
         "portal, tpgt, iface, startup, deleted), \"changed\" and \"actions\". A PORTAL that is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT (PORT 1 to 65535) is a "
         "usage error.",
         {kPortal},
         runDiscover,
         kDiscoveryChap | kIface | kPrune | kCheck},
        {"login",
         "log on to a target, plainly or with CHAP",
         "Logs on to target IQN through PORTAL (with --iface NAME, once for each iface: through each of "
         "those iface records). A target that is already logged on counts as success, not changed, with a "
         "note saying so.\n"
         "With --chap-user the target's node record is first set to CHAP authentication with that user "
         "name and the password, which is read from the first line of --chap-password-file FILE or of "
         "stdin (--chap-password-stdin); a trailing newline or CRLF is not part of it. Mutual CHAP, where "
         "the initiator checks the target too, adds the target's own account: --chap-user-in USER with "
         "--chap-password-in-file FILE or --chap-password-in-stdin, only together with --chap-user. At most "
         "one password comes from stdin.\n"
         "A password is never taken from the command line or the environment, and never shown or logged.\n"
         "--check changes nothing and says what the logon would change.",
         {kPortal, kIqn},
         runLogin,
         kChapOptions | kMutualChap | kIface | kCheck},
        {"attach",
         "log on to a target and wait until its disks are there",
         "Attaches target IQN through PORTAL and prints the devices a host uses, one per line: each "
         "multipath map over the target's disks (/dev/mapper/NAME), and each disk that no map holds.\n"
         "Where the initiator has no node record of the target at PORTAL it first discovers PORTAL, "
         "adding new records only (existing records keep their CHAP and node.startup settings), with "
         "discovery CHAP as for `discover` when --discovery-chap-user is given. It "
         "logs on where the target has no session yet, through PORTAL, or with --all-portals through "
         "every portal of the target's node records, with CHAP and mutual CHAP as for `login` when "
         "--chap-user is given; --iface NAME, once for each iface, logs on through each of those iface "
         "records, and with --all-portals through every pair of iface and portal. A path whose logon "
         "fails does not stop the others: with at least --min-paths N of them up (default 1) the attach "
         "goes on, with a note naming each path that failed and why; with fewer it logs off again what it "
         "logged on, takes back the records its discovery made and the CHAP it set, and fails. --startup sets "
         "node.startup of the records it logged on through: automatic (the default: the boot's logon "
         "brings the volume back), manual, or keep (as it is). --replacement-timeout SECONDS (else the "
         "configuration's replacement_timeout) sets node.session.timeo.replacement_timeout of those records "
         "in the same update, so that their next logon takes it, and the recovery_tmo of each session of the "
         "target that is there and is no path of a multipath map, where the kernel takes it (a note says "
         "where it does not); a path of a map keeps what multipathd writes from its fast_io_fail_tmo "
         "(multipath.conf; 5 s by default), which a note names. Then it waits on the kernel's device events "
         "until every disk of the target's sessions "
         "is in sysfs and /dev (a LUN that is no disk, such as a controller at LUN 0, is not waited "
         "for) and, where multipathd runs and takes the disks as paths, until their map is there; a "
         "session whose disks are late is rescanned. --wait SECONDS (default 30) bounds the time in "
         "which nothing moves, not the whole attach: while disks keep appearing and udev and "
         "multipathd keep taking them, it goes on; it fails after SECONDS in which nothing new came, "
         "and after 10 x SECONDS in all even while things still come, naming the disks it still waits "
         "for. A target "
         "that is attached already gives the same answer, not changed. --check changes nothing and says "
         "what it would do. With --json: the devices, the sessions "
         "(sid, portal, state) with their disks, the maps, the \"records\" logged on through with their "
         "node.startup, \"changed\" and \"actions\".",
         {kPortal, kIqn},
         runAttach,
         kChapOptions | kMutualChap | kDiscoveryChap | kIface | kAllPortals | kWait | kStartup | kMinPaths |
             kReplacementTimeout | kCheck},
        {"detach",
         "take a target's disks and maps away cleanly, then log off",
         "Detaches target IQN from PORTAL (with --all-portals: from every portal; with --iface NAME, once "
         "for each iface: only its sessions through those iface records): finds the disks of "
         "its sessions and everything built on them (partitions, multipath maps, their partition "
         "maps, LVM volumes), and refuses, naming the device and what holds it, when one of them is "
         "mounted, an active swap area, open (an O_EXCL open fails, a process holds it, or a loop device is "
         "backed by it), or also built on disks outside "
         "these sessions. Otherwise it removes them top-down (the multipath map with multipath -f "
         "where multipathd runs, the rest with dmsetup remove), writes the disks' buffers back, "
         "deletes the SCSI devices, waits up to --wait SECONDS (default 30) until they are gone, and "
         "logs off; with --delete it then deletes the target's node records. --startup sets node.startup "
         "of the records it logged off through, unless they are deleted: manual (the default: the boot's "
         "logon leaves the volume alone), automatic, or keep. Afterwards nothing of "
         "the target is left: no session, no disk, no map, no /dev node; whatever is left fails the "
         "command. --force goes on past refusals and failed steps (and may lose data). A target "
         "the host runs from is refused, --force or not: its root file system, /boot or /usr is mounted on "
         "its disks or on what is built on them, or it is the firmware's boot target (iBFT, as iscsiadm -m "
         "fw lists it); --boot-volume goes past that (a file system mounted there needs --force as well). "
         "A target "
         "that is not attached is success, not changed, with a note saying so. --check changes nothing "
         "and says what it would do.",
         {kPortal, kIqn},
         runDetach,
         kIface | kAllPortals | kWait | kDeleteRecords | kForce | kStartup | kBootVolume | kCheck},
        {"rescan",
         "find the new size and the new LUNs of an attached target",
         "Rescans the sessions of target IQN through PORTAL (with --all-portals: all its sessions), so "
         "that the host sees what the target grew or added: it reads each disk's size again and asks "
         "for new LUNs (iscsiadm -m session -r SID --rescan), waits up to --wait SECONDS (default 30) "
         "for new disks and their maps as `attach` does, then resizes each multipath map once all its "
         "paths show the new size (multipathd resize map; where multipathd does not run, a note says "
         "that the map keeps its size). It prints each device with its size before and after, one per "
         "line: DEVICE KIND [H:C:T:L] BEFORE -> AFTER (none: not there). File systems are not grown: "
         "grow them afterwards with their own tool (xfs_growfs, resize2fs). Fails when the target has "
         "no session through PORTAL. --check changes nothing: it prints the devices with their sizes "
         "now and what a rescan would do. With --json: \"devices\" (device, kind, hctl, lun, "
         "size_before, size_after), \"changed\" (a size changed, or a LUN came; under --check: a rescan "
         "would run, since a check cannot know the sizes a rescan brings) and \"actions\".",
         {kPortal, kIqn},
         runRescan,
         kAllPortals | kWait | kCheck},
        {"status",
         "show the sessions, their disks, what is built on them, and the node records",
         "Shows every iSCSI session (only those of IQN when it is given): its SID, target, portal, "
         "transport and state, and its disks with their size and state; the partitions, maps and "
         "volumes built on the disks with what holds them and where they are mounted; and the node "
         "records with their iface and node.startup (and node.conn[0].startup where it differs: the "
         "boot's logon takes either). With a plug-in of 1.3 also each volume's verdict (as `health` "
         "gives it) with its paths: device, SCSI address, session, portal, iface, session state, disk "
         "state (running, blocked, transport-offline, offline) and its state in its map, and each map's "
         "active and failed paths and whether it queues what is written, and \"boot\" and why for a volume "
         "the host runs from (its root file system, /boot or /usr on it, or the firmware's boot target), "
         "which logout, detach and delete refuse. Changes nothing. With --json: "
         "\"sessions\", \"stacked\", \"volumes\" (target, verdict, why, paths, maps, boot, boot_why) and \"records\" "
         "(target, portal, tpgt, startup, iface, conn_startup); a part the status could not read is left "
         "out.",
         {kSomeIqn},
         runStatus,
         0},
        {"health",
         "say whether each volume's paths carry I/O, as a monitoring check",
         "Judges every volume (only target IQN when it is given) by its paths, each a disk of the target "
         "through one session: healthy when every path carries I/O (its session logged in, its disk "
         "running, active in its multipath map), degraded when some path does not and one does, failed "
         "when none does (a target given that has no session is failed too), unknown when it cannot be "
         "told (the target presents no disk). Prints a summary line first, as a monitoring system's "
         "check does:\n"
         "  ISCSI WARNING - 1 degraded (IQN), 1 healthy | healthy=1 degraded=1 failed=0 unknown=0\n"
         "then a line for each volume with its paths and why. Its exit status is not that of the other "
         "commands but a monitoring plug-in's, for every way it ends: 0 OK (all healthy, or no volume), "
         "1 WARNING (one degraded), 2 CRITICAL (one failed), 3 UNKNOWN (one unknown, or health could not "
         "tell: a usage error, a plug-in that does not load or is older than KXISCSI_1.3, the sessions "
         "unreadable); the worst volume decides, CRITICAL before WARNING before UNKNOWN. Changes "
         "nothing. With --json: \"status\" (OK, WARNING, CRITICAL, UNKNOWN), \"summary\" and "
         "\"volumes\" as `status` gives them. With --format prometheus the same as metrics in "
         "Prometheus' text format (for node_exporter's textfile collector): kxiscsi_health_status, and by "
         "target, portal, iface and map each volume's status and paths, each session's state, each path's "
         "and each map's active and failed paths; a run that cannot judge prints kxiscsi_health_status 3.",
         {kSomeVolume},
         runHealth,
         kFormat},
        {"doctor",
         "check the host and its volumes for what a reboot or a lost path would break",
         "Examines the host and each attached volume (only target IQN's when it is given; the host's "
         "checks stand either way) and prints a summary line, as health does, then one line per finding: "
         "its verdict (ok, warning, critical), what it checked, what it found and the next step. The host: "
         "iscsid runs, and starts at boot (iscsid.socket or iscsid.service enabled; the init scripts on "
         "release 5 and 6); the boot's logon of the node records with node.startup automatic is enabled "
         "(iscsi.service, Debian's open-iscsi.service, the iscsi init script); "
         "/etc/iscsi/initiatorname.iscsi holds one valid iSCSI name. Each volume: whether the host runs from "
         "it (its root file system, /boot or /usr on it, or the firmware's boot target), named; every file system "
         "mounted on it that /etc/fstab mounts at boot has _netdev (and nofail) in its line, names its "
         "device by UUID or map rather than a kernel disk name, and then has node records that start "
         "automatically (records that start automatically under a volume nothing mounts are fine); a "
         "target of two or more sessions whose disks are in no multipath map, with the reason multipath "
         "gives (not installed, multipathd not running, blacklisted, find_multipaths strict); each "
         "session's recovery_tmo as sysfs holds it (multipathd writes fast_io_fail_tmo into it under a "
         "map) against open-iscsi's advice: 5 to 15 s under dm-multipath, the default 120 s without a "
         "map, 86400 s for a volume the host runs from (whose own file systems are judged by neither their "
         "/etc/fstab lines nor records). Changes nothing; needs root to read the node records (without them it says so and exits "
         "UNKNOWN, unless a finding is worse). Its exit status is health's: 0 OK (every finding ok), "
         "1 WARNING, 2 CRITICAL (the worst finding decides), 3 UNKNOWN (it could not examine: a usage "
         "error, a plug-in that does not load or has no KxExamineHost, a signal). With --json: "
         "\"status\", \"summary\", \"initiator_name\" and \"initiator_names\" (what the file sets; "
         "iscsid takes the first), \"findings\" (check, verdict, subject, target, text, hint, hint_id, "
         "module_hint).",
         {kSomeVolume},
         runDoctor,
         0},
        {"ifaces",
         "list the initiator's iface records",
         "Lists the initiator's iface records (iscsiadm -m iface), default among them, one per line: "
         "its name and transport, and where they are set the network device, hardware address and IP "
         "address it is bound to, under iscsiadm's names (net_ifacename, hwaddress, ipaddress). A name "
         "is what --iface takes. Changes nothing. With --json: \"ifaces\" (name, transport, hwaddress, "
         "ipaddress, net_ifacename, initiatorname).",
         {},
         runIfaces,
         0},
        {"logout",
         "log off from a target",
         "Logs off from target IQN at PORTAL, closing its session (with --iface NAME, once for each "
         "iface: only its sessions through those iface records). The disks of the session go with "
         "it, so it refuses, before anything changes, while one of them or what is built on them is "
         "mounted, an active swap area, open or backed by a loop device, as `detach` refuses (a "
         "multipath map that keeps a path through another portal does not count: it goes on over "
         "that path). `detach` takes the disks away cleanly first; --force logs off regardless (what "
         "uses them loses them). A target the host runs from (its root file system, /boot or /usr on "
         "its disks, or the firmware's boot target) is refused, --force or not; --boot-volume goes past "
         "that. A target without a session there is success, not changed, with a "
         "note saying so. --check changes nothing and says what the logoff would do.",
         {kPortal, kIqn},
         runLogout,
         kIface | kForce | kBootVolume | kCheck},
        {"delete",
         "delete a target's node record",
         "Deletes the node records of target IQN at PORTAL from the initiator's node database (with "
         "--iface NAME, once for each iface: only the records of those iface records). A record that a "
         "session goes through is not deleted; nor is the record of the firmware's boot target (iBFT) or "
         "of a session the host runs from, unless --boot-volume is given. A target without "
         "a record there is success, not changed, with a note saying so. --check changes nothing and "
         "says what would be deleted.",
         {kPortal, kIqn},
         runDelete,
         kIface | kBootVolume | kCheck},
        {"devices",
         "print the disks of a target",
         "Prints the disk devices through which target IQN is reached, one per line, in the order of "
         "the initiator's session report. Fails when no session of the target has a disk attached; "
         "of a target without a session it says that the target is not logged on, and how to log on.",
         {kIqn},
         runDevices,
         0},
        {"device",
         "print the preferred device of a target",
         "Prints one device of target IQN: its MPIO multipath device when ehcmcli reports one, "
         "else the first disk that `devices IQN` prints. The MPIO tool is asked up to nRetryCounter "
         "times (configuration, default 5), 20 s apart, so a target without an MPIO device takes a "
         "while. Of a target without a session it says that the target is not logged on, and how to "
         "log on.",
         {kIqn},
         runDevice,
         0},
        {"target",
         "print the portal and target of a device",
         "Prints the portal and the IQN of the target behind DEVICE, as the lines\n"
         "  portal ADDRESS\n"
         "  iqn IQN\n"
         "A multipath device, a partition of one or a volume on one is resolved into the disks at the "
         "bottom of its stack, which must all lead to one target; the portal is that of the first of "
         "them in the session report. On a host without any iSCSI session it says so; a DEVICE that does not "
         "exist or is no block device is a usage error. With --json also "
         "\"portals\": the portal of every path of the device, as ADDRESS:PORT.",
         {kDevice},
         runTarget,
         0},
    };
    return table;
}

std::optional<std::string> operandProblem(const Invocation& inv) {
    for (const CommandSpec& spec : commandTable()) {
        if (inv.command != spec.name) continue;
        // inv.operands holds the given ones in the order of spec.operands: only the last is optional.
        for (std::size_t k = 0; k < spec.operands.size() && k < inv.operands.size(); ++k) {
            const std::string name = spec.operands[k].name;
            const std::string& operand = inv.operands[k];
            if (name == "PORTAL") {
                if (std::optional<std::string> why = portalProblem(operand)) return why;
            } else if (name == "IQN" && operand.empty()) {
                return std::string("IQN is empty: a target's name is needed");
            } else if (name == "DEVICE") {
                if (std::optional<std::string> why = deviceProblem(operand)) return why;
            }
        }
    }
    return std::nullopt;
}

Outcome runCommand(const Invocation& inv, PluginApi& plugin, const Secrets& secrets) {
    for (const CommandSpec& spec : commandTable()) {
        if (inv.command != spec.name) continue;
        Outcome outcome = spec.run(inv, plugin, secrets);
        // The plug-in's lines say "Permission denied" of a lock file or "daemon access denied";
        // the caller is to hear what to do about it.
        if (outcome.status == kExitFailed && ::geteuid() != 0 && changesState(inv) && refusedForWantOfRoot(outcome)) {
            outcome.failure.message += std::string(": ") + kNeedsRoot;
        }
        return outcome;
    }
    return Outcome::failed(kExitUsage, "unknown command " + inv.command);
}

}  // namespace kxcli
