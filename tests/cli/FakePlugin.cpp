// A stand-in for the plug-in, built from the public header, for testing kxiscsi as a program.
//
// It answers from the environment and appends one line per call to the file named by
// KXFAKE_CALLS, with every argument in brackets:
//
//   GetInstance timeout=0
//   GetInstance max_output_mib=512
//   LogOnToiSCSITarget [192.0.2.10] [iqn.2001-05.com.example:disk1]
//
//   KXFAKE_REFUSE=1      GetInstance returns null
//   KXFAKE_RESULT=N      what every operation returns (default 1)
//   KXFAKE_THROW=1       every operation throws
//   KXFAKE_DEVICES=a,b   the list of GetPhysicalDevicesForTargetIQN
//   KXFAKE_DEVICE, KXFAKE_PORTAL, KXFAKE_IQN   the buffers' answers
//   KXFAKE_RUNS=LINES    command lines, one a line, that every operation runs in turn through the
//                        host's runner, as a worker runs its steps: the first that fails writes
//                        its failure line and ends the operation with result 0
//   KXFAKE_ALREADY=1     a logon writes the lines of a target that was logged on already
//   KXFAKE_FAILURE=TEXT  every operation also writes TEXT as a failure line (level -1)
//   KXFAKE_SLOW_MS=N     every operation first works N ms without running a tool and without
//                        looking at the host's stop, as a walk of a large sysfs does; then it
//                        appends "slow phase done"
//   KXFAKE_HINT=TEXT     the next step of a volume function's failure (default "fake next step")
//
// The volume functions (KxVolume.h) answer with one canned result: success when KXFAKE_RESULT
// is 1, else a failure with the exit status KXFAKE_CODE (default 24), named KXFAKE_NAME (default
// FAKE_NAME_CODE) and explained by the fake table below; KXFAKE_NOTE adds a note to an attach or
// detach; KXFAKE_HCTL is the SCSI address of the session's disk (default 5:0:0:1), KXFAKE_STATE
// the session's state (default LOGGED_IN). A status has
// one session, a map on its disk and a node record; KXFAKE_SESSIONS=0 leaves out the first two,
// KXFAKE_RECORDS=0 the record, and a failed status (its listing of the records failed) has none.
//
// The functions of 1.2 record their options after their arguments, only those that are set:
//
//   KxAttachVolumeEx [192.0.2.10:3260] [iqn.x] chap [user] [password] iface [eth1-a] all startup=keep check
//
// and answer as those of 1.1, with the report's `changed` from KXFAKE_CHANGED (default 1) and,
// where it is set, canned actions of their kind; KXFAKE_IFACES=0 makes KxListIfaces list none.
// KXFAKE_STALE=1 gives a discovery's record a stale record of iqn.2001-05.com.example:gone through
// each iface, deleted (under check: planned) with prune.
// The variant built with FAKE_WITHOUT_VOLUME_12 stands for a plug-in of 1.1, without them.
//
// As a plug-in of 1.3 it exports KxVolumeOptionsSize and writes the call's record where the
// options point at one, as the plug-in does: every step as a KxAction with how far it got, the
// failed run as the failure (with what the tool wrote), the next step's id. The steps are the runs
// of KXFAKE_RUNS where KXFAKE_KINDS names the kind of each of them ("chap,+,+,logon": a "+" run
// is part of the step before it, as the three updates of CHAP are), else the canned actions, made
// (planned under check) where the report says it changed.
//   KXFAKE_NEXT_STEP=ID      the record's next step; KXFAKE_NEXT_STEP_ARGS=A|B what fills its blanks
//   KXFAKE_FAILED_PROGRAM=P  the record's failed run is one of program P, with the code KXFAKE_CODE
// KxExamineHost answers as described above it.
// The variant built with FAKE_WITHOUT_VOLUME_13 stands for a plug-in of 1.2: no KxVolumeOptionsSize,
// no record, and a call that sets a byte past its options (the record) is refused.
//
// Every operation also writes one log line at each of the levels -1, 0 and 2 through the host
// log, so a test sees which levels kxiscsi lets through, and where to.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kxiscsi/KxISCSI.h"
#include "kxiscsi/KxVolume.h"
#include "kxplatform/EvDebug.h"
#include "kxplatform/KxProcess.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

void record(const std::string& line) {
    std::string path = env("KXFAKE_CALLS");
    if (path.empty()) return;
    if (FILE* file = std::fopen(path.c_str(), "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

std::string call(const char* name, std::initializer_list<std::string> arguments) {
    std::string line = name;
    for (const std::string& argument : arguments) line += " [" + argument + "]";
    return line;
}

// The line as the plug-in shows a run of it: a password update without its value, as the
// plug-in labels its runs (the runner itself knows no tool's grammar).
std::string shownLine(const std::string& line) {
    std::string shown;
    bool password = false;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        const std::string word = line.substr(start, end - start);
        start = end + 1;
        if (password && (word.rfind("--value=", 0) == 0 || word == "-v")) {
            if (word == "-v")
                start = line.find(' ', start) == std::string::npos ? line.size() : line.find(' ', start) + 1;
            password = false;
            continue;
        }
        password = word.find("password") != std::string::npos;
        shown += (shown.empty() ? "" : " ") + word;
    }
    return shown;
}

// Runs the lines of KXFAKE_RUNS; false at the first that fails, after its failure line as a
// worker writes it: the command line as the host's record shows it (no password), what it wrote.
bool runSteps() {
    const std::string lines = env("KXFAKE_RUNS");
    for (size_t start = 0; start < lines.size();) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        std::string out, err;
        const unsigned long long mark = KxProcess::runMark();
        const std::string line = lines.substr(start, end - start);
        KxProcess::labelNextRun({shownLine(line), {}});
        const int rc = KxProcess::system(line.c_str(), &out, &err, 0, false);
        record("run " + std::to_string(rc));
        if (rc != 0) {
            EvEvent log;
            log.DebugLvl("FakePlugin", -1, "Failed to run %s: %s", KxProcess::runs(mark).back().command.c_str(),
                         err.c_str());
            return false;
        }
        start = end + 1;
    }
    return true;
}

int answer(const std::string& line) {
    record(line);
    EvEvent log;
    log.DebugLvl("FakePlugin", -1, "fake failure line");
    log.DebugLvl("FakePlugin", 0, "fake progress line");
    log.DebugLvl("FakePlugin", 2, "fake parser text");
    if (!env("KXFAKE_FAILURE").empty()) log.DebugLvl("FakePlugin", -1, "%s", env("KXFAKE_FAILURE").c_str());
    if (env("KXFAKE_THROW") == "1") throw std::runtime_error("fake exception from the plug-in");
    if (const long ms = std::atol(env("KXFAKE_SLOW_MS", "0").c_str()); ms > 0) {
        timespec left{ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
        record("slow phase done");
    }
    if (!runSteps()) return 0;
    return std::atoi(env("KXFAKE_RESULT", "1").c_str());
}

void fill(const char* variable, char* buffer, unsigned long capacity) {
    std::string value = env(variable);
    if (capacity > value.size()) std::memcpy(buffer, value.c_str(), value.size() + 1);
}

}  // namespace

int KxISCSI::AddiSCSITargetPortal(const char* portal) {
    return answer(call("AddiSCSITargetPortal", {portal}));
}

void KxISCSICommonUtils::SetLogging(unsigned long long& logging) {
    m_ullLogging = logging;
}

int KxISCSILinuxRedhat::GetTargetIPAndIQNForDevice(const char* device, char* portal, unsigned long& portalCapacity,
                                                   char* iqn, unsigned long& iqnCapacity) {
    int result = answer(call("GetTargetIPAndIQNForDevice", {device}) + " " + std::to_string(portalCapacity) + " " +
                        std::to_string(iqnCapacity));
    fill("KXFAKE_PORTAL", portal, portalCapacity);
    fill("KXFAKE_IQN", iqn, iqnCapacity);
    return result;
}

int KxISCSILinuxRedhat::RefreshiSCSITargetPortal(const char* portal) {
    return answer(call("RefreshiSCSITargetPortal", {portal}));
}

// What the logon rule writes for a target that had its session already, as 2.1.8's text makes it.
void alreadyLoggedOn() {
    if (env("KXFAKE_ALREADY") != "1") return;
    EvEvent log;
    log.DebugLvl("LogOnToISCSITarget_RedHat5", -1, "Error returned by command is: %s.",
                 "iscsiadm: default: 1 session requested, but 1 already present.\n"
                 "iscsiadm: Could not log into all portals\n");
    log.DebugLvl("LogOnToISCSITarget_RedHat5", 0, "Already logged on to this target.");
}

int KxISCSILinuxRedhat::LogOnToiSCSITarget(const char* portal, const char* iqn) {
    const int result = answer(call("LogOnToiSCSITarget", {portal, iqn}));
    alreadyLoggedOn();
    return result;
}

int KxISCSILinuxRedhat::LogOffFromiSCSITarget(const char* portal, const char* iqn) {
    return answer(call("LogOffFromiSCSITarget", {portal, iqn}));
}

int KxISCSILinuxRedhat::GetPhysicalDeviceForTargetIQN(const char* iqn, char* device, unsigned long& deviceCapacity) {
    int result = answer(call("GetPhysicalDeviceForTargetIQN", {iqn}) + " " + std::to_string(deviceCapacity));
    fill("KXFAKE_DEVICE", device, deviceCapacity);
    return result;
}

int KxISCSILinuxRedhat::GetPhysicalDevicesForTargetIQN(const char* iqn, std::list<std::string>& devices) {
    int result = answer(call("GetPhysicalDevicesForTargetIQN", {iqn}));
    std::string list = env("KXFAKE_DEVICES");
    for (std::size_t start = 0; !list.empty() && start <= list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        devices.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return result;
}

int KxISCSILinuxRedhat::LogOnToiSCSITargetUsingCHAP(const char* portal, const char* iqn, const char* user,
                                                    const char* password) {
    const int result = answer(call("LogOnToiSCSITargetUsingCHAP", {portal, iqn, user, password}));
    alreadyLoggedOn();
    return result;
}

#ifndef FAKE_WITHOUT_DELETE
int KxISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb(const char* portal, const char* iqn) {
    return answer(call("DeleteiSCSIIQNFromiSCSIAdmDb", {portal, iqn}));
}
#endif

extern "C" KxISCSI* GetInstance() {
    record("GetInstance timeout=" + std::to_string(KxProcess::defaultTimeout()));
    record("GetInstance max_output_mib=" + std::to_string(KxProcess::maxOutputMiB()));
    if (env("KXFAKE_REFUSE") == "1") return nullptr;
    return new KxISCSILinuxRedhat();
}

// ---- the volume functions (not in the variant that stands for an older plug-in) ----
#ifndef FAKE_WITHOUT_VOLUME

namespace {

template <class Result>
Result volumeAnswer(const std::string& line) {
    Result result;
    result.ok = answer(line) == 1;
    if (!result.ok) {
        const int code = std::atoi(env("KXFAKE_CODE", "24").c_str());
        result.error.message = "fake volume failure";
        result.error.code = code;
        result.error.name = code != 0 ? env("KXFAKE_NAME", ("FAKE_NAME_" + std::to_string(code)).c_str()) : "";
        result.error.meaning = code != 0 ? "fake meaning" : "";
        result.error.hint = env("KXFAKE_HINT", "fake next step");
    }
    return result;
}

KxVolumeSession fakeSession() {
    KxVolumeSession session;
    session.sid = 3;
    session.target = "iqn.2001-05.com.example:disk1";
    session.portal = "192.0.2.10:3260";
    session.transport = "tcp";
    session.state = env("KXFAKE_STATE", "LOGGED_IN");
    KxVolumeDisk disk;
    disk.device = "/dev/sdb";
    disk.lun = env("KXFAKE_HCTL", "5:0:0:1");
    disk.sizeBytes = 16u << 20;
    disk.state = "running";
    disk.heldBy = {"/dev/dm-0"};
    session.disks.push_back(disk);
    return session;
}

KxVolumeStacked fakeMap() {
    KxVolumeStacked map;
    map.device = "/dev/dm-0";
    map.kind = "multipath";
    map.name = "mpatha";
    map.path = "/dev/mapper/mpatha";
    map.on = {"/dev/sdb"};
    map.mounts = {"/mnt/vol"};
    return map;
}

std::string flag(const char* name, bool value) {
    return std::string(" ") + name + "=" + (value ? "1" : "0");
}

}  // namespace

KxAttachResult KxAttachVolume(KxISCSI&, const char* portal, const char* iqn, const KxAttachOptions& options) {
    std::string line = call("KxAttachVolume", {portal, iqn});
    if (options.chapUser != nullptr)
        line += " chap [" + std::string(options.chapUser) + "] [" + options.chapPassword + "]";
    line += flag("all", options.allPortals) + " wait=" + std::to_string(options.waitSeconds);
    KxAttachResult result = volumeAnswer<KxAttachResult>(line);
    if (!env("KXFAKE_NOTE").empty()) result.notes.push_back(env("KXFAKE_NOTE"));
    result.sessions.push_back(fakeSession());
    if (result.ok) {
        result.maps.push_back(fakeMap());
        result.devices.push_back("/dev/mapper/mpatha");
    }
    return result;
}

KxDetachResult KxDetachVolume(KxISCSI&, const char* portal, const char* iqn, const KxDetachOptions& options) {
    KxDetachResult result =
        volumeAnswer<KxDetachResult>(call("KxDetachVolume", {portal, iqn}) + flag("all", options.allPortals) +
                                     flag("delete", options.deleteRecords) + flag("force", options.force) +
                                     " wait=" + std::to_string(options.waitSeconds));
    if (!env("KXFAKE_NOTE").empty()) result.notes.push_back(env("KXFAKE_NOTE"));
    if (result.ok) {
        result.removed = {"/dev/mapper/mpatha", "/dev/sdb", "session 3"};
    } else {
        result.uses.push_back({"/dev/mapper/mpatha", "mounted", "/mnt/vol", 0, ""});
        if (env("KXFAKE_USE") == "open") result.uses.push_back({"/dev/sdc", "open", "pid 4711 (dd)", 4711, "dd"});
    }
    return result;
}

KxVolumeStatus KxGetVolumeStatus(const char* iqn) {
    KxVolumeStatus status = volumeAnswer<KxVolumeStatus>(call("KxGetVolumeStatus", {iqn}));
    if (env("KXFAKE_SESSIONS") != "0") {
        status.sessions.push_back(fakeSession());
        status.stacked.push_back(fakeMap());
    }
    // As the plug-in's: a failed status is one whose listing of the node records failed.
    if (!status.ok || env("KXFAKE_RECORDS") == "0") return status;
    KxNodeRecord record;
    record.target = "iqn.2001-05.com.example:disk1";
    record.portal = "192.0.2.10:3260";
    record.tpgt = 1;
    record.startup = "manual";
    status.records.push_back(record);
    return status;
}

#if !defined(FAKE_WITHOUT_VOLUME_13) && !defined(FAKE_WITHOUT_VOLUME_12)
// The status of 1.3: that of 1.1 with each volume's paths. KXFAKE_VERDICT (healthy, degraded,
// failed, unknown; default healthy) judges the target's volume; KXFAKE_VOLUMES=0 gives none, and a
// failed status (KXFAKE_RESULT=0) has read the sessions but not the records.
KxStatusReport KxGetVolumeStatusEx(const char* iqn, const KxVolumeOptions&) {
    const KxVolumeStatus old = volumeAnswer<KxVolumeStatus>(call("KxGetVolumeStatusEx", {iqn}));
    KxStatusReport status;
    status.ok = old.ok;
    status.error = old.error;
    status.sessionsRead = true;
    status.recordsRead = old.ok;
    if (env("KXFAKE_SESSIONS") == "0") return status;
    status.sessions.push_back(fakeSession());
    status.stacked.push_back(fakeMap());
    if (old.ok && env("KXFAKE_RECORDS") != "0") {
        KxRecordState record;
        record.record = {"iqn.2001-05.com.example:disk1", "192.0.2.10:3260", 1, "manual"};
        record.iface = "eth1-a";
        record.connStartup = "automatic";
        status.records.push_back(record);
    }
    if (env("KXFAKE_VOLUMES") == "0") return status;
    const std::string verdict = env("KXFAKE_VERDICT", "healthy");
    KxVolumeHealth volume;
    volume.target = "iqn.2001-05.com.example:disk1";
    KxPath up;
    up.device = "/dev/sdb";
    up.hctl = "5:0:0:1";
    up.sid = 3;
    up.portal = "192.0.2.10:3260";
    up.iface = "default";
    up.sessionState = "LOGGED_IN";
    up.diskState = "running";
    up.map = "mpatha";
    up.mapState = "active";
    up.active = true;
    KxPath down = up;
    down.device = "/dev/sdc";
    down.hctl = "6:0:0:1";
    down.sid = 4;
    down.portal = "192.0.2.11:3260";
    down.sessionState = "FAILED";
    down.diskState = "blocked";
    down.mapState = "failed";
    down.active = false;
    KxMapHealth map;
    map.name = "mpatha";
    map.device = "/dev/dm-0";
    map.path = "/dev/mapper/mpatha";
    if (verdict == "healthy") {
        volume.verdict = KxVerdictHealthy;
        down = up;
        down.device = "/dev/sdc";
        down.sid = 4;
        down.portal = "192.0.2.11:3260";
    } else if (verdict == "degraded") {
        volume.verdict = KxVerdictDegraded;
        volume.why = "1 of 2 paths carries no I/O: /dev/sdc (session 4 FAILED, disk blocked)";
    } else if (verdict == "failed") {
        volume.verdict = KxVerdictFailed;
        up = down;
        up.device = "/dev/sdb";
        up.sid = 3;
        volume.why =
            "no path carries I/O: /dev/sdb (session 3 FAILED, disk blocked); /dev/sdc (session 4 FAILED, disk blocked)";
        map.queueing = true;
    } else {
        volume.verdict = KxVerdictUnknown;
        volume.why = "the target presents no disk";
    }
    if (volume.verdict != KxVerdictUnknown) {
        volume.paths = {up, down};
        map.activePaths = (up.active ? 1 : 0) + (down.active ? 1 : 0);
        map.failedPaths = 2 - map.activePaths;
        volume.maps.push_back(map);
    }
    // KXFAKE_BOOT=WHY: the host runs from the volume.
    if (!env("KXFAKE_BOOT").empty()) {
        volume.boot = true;
        volume.bootWhy = env("KXFAKE_BOOT");
    }
    status.volumes.push_back(volume);
    return status;
}

// The examination of 1.3: the host's findings ok, and one finding of the volume's file system
// whose verdict KXFAKE_DOCTOR says (ok, warning, critical); KXFAKE_INITIATOR the initiator's name
// (default iqn.1994-05.com.redhat:fake); KXFAKE_RESULT=0 an examination that could not read the
// node records, with what it found.
KxDoctorReport KxExamineHost(const char* iqn, const KxVolumeOptions&) {
    record(call("KxExamineHost", {iqn != nullptr ? iqn : "(null)"}));
    KxDoctorReport report;
    report.ok = env("KXFAKE_RESULT", "1") == "1";
    if (!report.ok) {
        report.error.message = "cannot list the node records: iscsiadm exit status 13";
        report.error.code = 13;
        report.error.name = "ISCSI_ERR_ACCESS";
        report.error.meaning = "permission denied";
        report.error.hint = "run the command as root";
    }
    report.initiatorNames = {env("KXFAKE_INITIATOR", "iqn.1994-05.com.redhat:fake")};
    KxFinding iscsid;
    iscsid.check = "iscsid";
    iscsid.subject = "iscsid";
    iscsid.text = "iscsid runs";
    report.findings.push_back(iscsid);
    KxFinding name;
    name.check = "initiator-name";
    name.subject = "/etc/iscsi/initiatorname.iscsi";
    name.text = "InitiatorName " + report.initiatorNames.front();
    report.findings.push_back(name);
    KxFinding fstab;
    fstab.check = "fstab";
    fstab.subject = "/srv/vol1";
    fstab.target = "iqn.2001-05.com.example:disk1";
    const std::string verdict = env("KXFAKE_DOCTOR", "ok");
    if (verdict == "critical") {
        fstab.verdict = KxFindingCritical;
        fstab.text = "/srv/vol1 (/etc/fstab line 3) has no _netdev";
        fstab.hint =
            "add _netdev,nofail to the options on line 3 of /etc/fstab (/srv/vol1), then systemctl "
            "daemon-reload";
        fstab.nextStep = "doctor-fstab-netdev";
        fstab.nextStepArgs = {"3", "/srv/vol1"};
    } else if (verdict == "warning") {
        fstab.verdict = KxFindingWarning;
        fstab.text = "/srv/vol1 (/etc/fstab line 3) has _netdev but no nofail";
        fstab.hint = "a neutral hint that kxiscsi's words replace";
        fstab.nextStep = "doctor-fstab-nofail";
        fstab.nextStepArgs = {"3", "/srv/vol1"};
    } else {
        fstab.text = "/srv/vol1 (/etc/fstab line 3) has _netdev and nofail";
    }
    report.findings.push_back(fstab);
    return report;
}
#endif

KxDevicePortals KxGetDevicePortals(const char* device) {
    KxDevicePortals portals = volumeAnswer<KxDevicePortals>(call("KxGetDevicePortals", {device}));
    if (portals.ok) portals.portals = {"192.0.2.10:3260", "192.0.2.11:3260"};
    return portals;
}

KxIscsiadmError KxExplainIscsiadmExit(int code, const char* errorText) {
    record(call("KxExplainIscsiadmExit", {std::to_string(code), errorText != nullptr ? errorText : "(null)"}));
    KxIscsiadmError error;
    error.code = code;
    error.name = "FAKE_NAME_" + std::to_string(code);
    error.meaning = "fake meaning";
    error.hint = "fake next step";
    return error;
}

#endif  // FAKE_WITHOUT_VOLUME

// ---- the functions of 1.2 (not in the variants that stand for a plug-in of 1.1 or older) ----
#if !defined(FAKE_WITHOUT_VOLUME) && !defined(FAKE_WITHOUT_VOLUME_12)

namespace {

const char* const kStartupNames[] = {"default", "automatic", "manual", "keep"};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; !text.empty() && start <= text.size();) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The kinds of KXFAKE_KINDS by their names.
KxActionKind kindNamed(const std::string& name) {
    const std::pair<const char*, KxActionKind> kinds[] = {
        {"discover", KxActionDiscover},
        {"discoverydb", KxActionDiscoveryRecord},
        {"discovery_chap", KxActionDiscoveryChap},
        {"chap", KxActionChap},
        {"mutual", KxActionMutualChap},
        {"startup", KxActionStartup},
        {"logon", KxActionLogOn},
        {"logoff", KxActionLogOff},
        {"delete", KxActionDeleteRecord},
        {"remove", KxActionRemoveDevice},
        {"disk", KxActionDeleteDisk},
        {"rescan", KxActionRescan},
        {"resize", KxActionResizeMap},
        {"wwid", KxActionAddWwid},
    };
    for (const auto& [known, kind] : kinds)
        if (name == known) return kind;
    return KxActionDiscover;
}

KxActionState stateOf(const KxRunRecord& run) {
    if (run.ending == KxRunRecord::NotStarted) return KxActionNotRun;
    if (run.stop != KxRunRecord::NoStop || run.ending != KxRunRecord::Exited) return KxActionStopped;
    return run.code == 0 ? KxActionDone : KxActionFailed;
}

// What a CHAP step of several updates left when one of them did not end as made: the updates
// before it were set, the one that was stopped may have been, the rest were not.
std::string chapLeft(KxActionKind kind, const std::vector<KxActionState>& updates) {
    const std::vector<const char*> names =
        kind == KxActionMutualChap
            ? std::vector<const char*>{"the target's user name", "the target's password"}
            : std::vector<const char*>{"the authentication method", "the user name", "the password"};
    std::string text = kind == KxActionMutualChap ? "mutual CHAP: " : "CHAP: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const KxActionState state = i < updates.size() ? updates[i] : KxActionNotRun;
        if (i > 0) text += ", ";
        text += names[i];
        text += state == KxActionDone ? " was set" : state == KxActionStopped ? " may have been set" : " was not set";
    }
    if (kind == KxActionChap && !updates.empty() && updates[0] != KxActionNotRun && updates[0] != KxActionFailed)
        text += "; the node record now asks for CHAP";
    return text + ".";
}

// The record of a call whose runs began after `mark`, as the plug-in writes it.
void writeRecord(KxCallRecord* record, unsigned long long mark, const std::string& target, const std::string& portal,
                 bool changed, bool check, const std::vector<std::pair<KxActionKind, std::string>>& canned) {
    if (record == nullptr) return;
    const std::vector<KxRunRecord> runs = KxProcess::runs(mark);
    const std::vector<std::string> kinds = split(env("KXFAKE_KINDS"), ',');
    if (!kinds.empty()) {
        for (std::size_t i = 0; i < runs.size() && i < kinds.size();) {
            KxAction action;
            action.kind = kindNamed(kinds[i]);
            action.target = target;
            action.portal = portal;
            action.text = kinds[i] + " step";
            std::vector<KxActionState> updates{stateOf(runs[i])};
            std::size_t j = i + 1;
            for (; j < runs.size() && j < kinds.size() && kinds[j] == "+"; ++j) updates.push_back(stateOf(runs[j]));
            action.state = KxActionDone;
            for (KxActionState state : updates) {
                if (state == KxActionDone) continue;
                action.state = state;
                break;
            }
            // A step refused after some of its updates were made was cut, not left out.
            if (action.state == KxActionNotRun && updates.front() == KxActionDone) action.state = KxActionStopped;
            const bool partial = updates.size() > 1 && updates.front() == KxActionDone;
            if ((action.state == KxActionFailed || action.state == KxActionStopped) && partial &&
                (action.kind == KxActionChap || action.kind == KxActionMutualChap))
                action.left = chapLeft(action.kind, updates);
            // A check's steps are reads: they plan the change, they make none.
            if (check) action.state = KxActionPlanned;
            record->actions.push_back(action);
            i = j;
        }
    } else if (changed) {
        for (const auto& [kind, text] : canned) {
            KxAction action;
            action.kind = kind;
            action.state = check ? KxActionPlanned : KxActionDone;
            action.target = target;
            action.portal = portal;
            action.text = text;
            record->actions.push_back(action);
        }
    }
    for (const KxRunRecord& run : runs) {
        if (stateOf(run) != KxActionFailed && stateOf(run) != KxActionStopped) continue;
        record->failure.program = run.program;
        record->failure.command = run.command;
        record->failure.result = run.result;
        record->failure.timedOut = run.stop == KxRunRecord::TimedOut;
        record->failure.errorText = run.errorText;
        break;
    }
    // The failed run of a tool the fake does not run itself: its program, with the call's code.
    if (!env("KXFAKE_FAILED_PROGRAM").empty()) {
        record->failure.program = env("KXFAKE_FAILED_PROGRAM");
        record->failure.result = std::atoi(env("KXFAKE_CODE", "24").c_str());
    }
    record->nextStep = env("KXFAKE_NEXT_STEP");
    record->nextStepArgs = split(env("KXFAKE_NEXT_STEP_ARGS"), '|');
}

// The members of `options` that are set, as the call line shows them.
std::string optionsText(const KxVolumeOptions& o) {
    std::string text;
    if (o.size != sizeof(KxVolumeOptions)) text += " size=" + std::to_string(o.size);
    const struct {
        const char* name;
        const char* user;
        const char* password;
    } accounts[] = {{"chap", o.chapUser, o.chapPassword},
                    {"chap_in", o.chapUserIn, o.chapPasswordIn},
                    {"discovery_chap", o.discoveryChapUser, o.discoveryChapPassword}};
    for (const auto& account : accounts) {
        if (account.user == nullptr && account.password == nullptr) continue;
        text += std::string(" ") + account.name + " [" + (account.user ? account.user : "(null)") + "] [" +
                (account.password ? account.password : "(null)") + "]";
    }
    if (o.ifaces != nullptr && *o.ifaces != nullptr) {
        text += " iface";
        for (const char* const* iface = o.ifaces; *iface != nullptr; ++iface) text += std::string(" [") + *iface + "]";
    }
    if (o.allPortals) text += " all";
    if (o.deleteRecords) text += " delete";
    if (o.force) text += " force";
    if (o.waitSeconds != 30) text += " wait=" + std::to_string(o.waitSeconds);
    if (o.startup != KxStartupDefault) text += std::string(" startup=") + kStartupNames[o.startup];
    if (o.check) text += " check";
    if (o.size >= offsetof(KxVolumeOptions, minPaths) + sizeof o.minPaths) {
        if (o.prune) text += " prune";
        if (o.minPaths != 0) text += " min_paths=" + std::to_string(o.minPaths);
        if (o.bootVolume) text += " boot_volume";
    }
    if (o.size >= offsetof(KxVolumeOptions, replacementTimeout) + sizeof o.replacementTimeout) {
        if (o.replacementTimeout != 0) text += " replacement_timeout=" + std::to_string(o.replacementTimeout);
    }
    return text;
}

// A report of 1.2: the answer of 1.1, and what it changed, with `actions` where it changed; and
// the record of the call where the options have one.
template <class Report>
Report changeAnswer(const std::string& line, const KxVolumeOptions& options, const char* iqn, const char* portal,
                    std::initializer_list<std::pair<KxActionKind, std::string>> actions) {
    const unsigned long long mark = KxProcess::runMark();
    Report report;
#ifdef FAKE_WITHOUT_VOLUME_13
    // A plug-in of 1.2 knows its options up to the record, and refuses a byte set past them.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&options);
    for (std::size_t at = offsetof(KxVolumeOptions, record); at < options.size; ++at) {
        if (bytes[at] == 0) continue;
        record(line + " refused");
        report.error.message = "Invalid parameters: the options set byte " + std::to_string(at);
        return report;
    }
#endif
    report = volumeAnswer<Report>(line);
    report.changed = env("KXFAKE_CHANGED", "1") == "1";
    if (report.changed)
        for (const auto& action : actions) report.actions.push_back(action.second);
    if (!env("KXFAKE_NOTE").empty()) report.notes.push_back(env("KXFAKE_NOTE"));
    if (options.size > offsetof(KxVolumeOptions, record))
        writeRecord(options.record, mark, iqn != nullptr ? iqn : "", portal, report.ok && report.changed, options.check,
                    actions);
    return report;
}

std::string at(const char* iqn, const char* portal) {
    return std::string(iqn) + " at " + portal;
}

}  // namespace

KxDiscoverReport KxDiscoverTargets(const char* portal, const KxVolumeOptions& options) {
    auto report =
        changeAnswer<KxDiscoverReport>(call("KxDiscoverTargets", {portal}) + optionsText(options), options, nullptr,
                                       portal, {{KxActionDiscover, std::string("discover ") + portal}});
    // Two targets, one of them new, through each iface asked for.
    std::vector<std::string> ifaces;
    for (const char* const* iface = options.ifaces; iface != nullptr && *iface != nullptr; ++iface)
        ifaces.push_back(*iface);
    if (ifaces.empty()) ifaces.push_back("default");
    for (const std::string& iface : ifaces) {
        KxFoundRecord added;
        added.record = {"iqn.2001-05.com.example:disk1", "192.0.2.10:3260", 1, "automatic"};
        added.iface = iface;
        added.added = report.changed;
        KxFoundRecord known = added;
        known.record.target = "iqn.2001-05.com.example:disk2";
        known.record.startup = "manual";
        known.added = false;
        report.records.push_back(added);
        report.records.push_back(known);
        if (env("KXFAKE_STALE") != "1" || options.size <= offsetof(KxVolumeOptions, record) ||
            options.record == nullptr)
            continue;
        KxFoundRecord gone = known;
        gone.record.target = "iqn.2001-05.com.example:gone";
        options.record->stale.push_back(gone);
        if (!options.prune) continue;
        KxAction deletion;
        deletion.kind = KxActionDeleteRecord;
        deletion.state = options.check ? KxActionPlanned : KxActionDone;
        deletion.target = gone.record.target;
        deletion.portal = gone.record.portal;
        deletion.iface = iface;
        deletion.text = "delete node record " + gone.record.target + " at " + gone.record.portal;
        options.record->actions.push_back(deletion);
        report.actions.push_back(deletion.text);
    }
    return report;
}

KxChangeReport KxLogOnTarget(const char* portal, const char* iqn, const KxVolumeOptions& options) {
    return changeAnswer<KxChangeReport>(
        call("KxLogOnTarget", {portal, iqn}) + optionsText(options), options, iqn, portal,
        {{KxActionLogOn, "log on to " + std::string(iqn) + " through " + portal + " (iface default)"}});
}

KxChangeReport KxLogOffTarget(const char* portal, const char* iqn, const KxVolumeOptions& options) {
    return changeAnswer<KxChangeReport>(call("KxLogOffTarget", {portal, iqn}) + optionsText(options), options, iqn,
                                        portal, {{KxActionLogOff, "log off session 3"}});
}

KxChangeReport KxDeleteNodeRecords(const char* portal, const char* iqn, const KxVolumeOptions& options) {
    return changeAnswer<KxChangeReport>(call("KxDeleteNodeRecords", {portal, iqn}) + optionsText(options), options, iqn,
                                        portal, {{KxActionDeleteRecord, "delete node record " + at(iqn, portal)}});
}

KxAttachReport KxAttachVolumeEx(KxISCSI&, const char* portal, const char* iqn, const KxVolumeOptions& options) {
    const std::string startup = options.startup == KxStartupManual ? "manual" : "automatic";
    auto report = changeAnswer<KxAttachReport>(
        call("KxAttachVolumeEx", {portal, iqn}) + optionsText(options), options, iqn, portal,
        {{KxActionLogOn, "log on to " + std::string(iqn) + " through " + portal + " (iface default)"},
         {KxActionStartup, "set node.startup " + startup + " on " + at(iqn, portal)}});
    report.sessions.push_back(fakeSession());
    if (report.ok) {
        report.maps.push_back(fakeMap());
        report.devices.push_back("/dev/mapper/mpatha");
        report.records.push_back({iqn, "192.0.2.10:3260", 1, startup});
    }
    return report;
}

KxDetachReport KxDetachVolumeEx(KxISCSI&, const char* portal, const char* iqn, const KxVolumeOptions& options) {
    auto report = changeAnswer<KxDetachReport>(
        call("KxDetachVolumeEx", {portal, iqn}) + optionsText(options), options, iqn, portal,
        {{KxActionLogOff, "log off session 3"}, {KxActionStartup, "set node.startup manual on " + at(iqn, portal)}});
    if (report.ok && report.changed && !options.check) {
        report.removed = {"/dev/mapper/mpatha", "/dev/sdb", "session 3"};
    } else if (!report.ok) {
        report.uses.push_back({"/dev/mapper/mpatha", "mounted", "/mnt/vol", 0, ""});
    }
    return report;
}

KxRescanReport KxRescanVolume(const char* portal, const char* iqn, const KxVolumeOptions& options) {
    auto report =
        changeAnswer<KxRescanReport>(call("KxRescanVolume", {portal, iqn}) + optionsText(options), options, iqn, portal,
                                     {{KxActionRescan, "rescan session 3"}, {KxActionResizeMap, "resize map mpatha"}});
    report.notes.push_back("file systems are not grown: grow them with their own tool");
    const std::uint64_t before = 16u << 20;
    // A check reads the sizes once; a real rescan finds the disk grown and a new LUN.
    const std::uint64_t after = options.check || !report.changed ? before : 32u << 20;
    report.devices.push_back({"/dev/sdb", "disk", "5:0:0:1", before, after});
    if (!options.check && report.changed) report.devices.push_back({"/dev/sdc", "disk", "5:0:0:2", 0, 8u << 20});
    report.devices.push_back({"/dev/mapper/mpatha", "multipath", "", before, after});
    return report;
}

KxIfaceList KxListIfaces() {
    auto list = volumeAnswer<KxIfaceList>(call("KxListIfaces", {}));
    if (env("KXFAKE_IFACES", "1") == "0") return list;
    list.ifaces.push_back({"default", "tcp", "", "", "", ""});
    list.ifaces.push_back(
        {"eth1-a", "tcp", "52:54:00:12:34:56", "192.0.2.50", "eth1", "iqn.1994-05.com.example:host1"});
    list.ifaces.push_back({"iser", "iser", "", "", "", ""});
    return list;
}

#ifndef FAKE_WITHOUT_VOLUME_13
std::uint32_t KxVolumeOptionsSize() {
    return sizeof(KxVolumeOptions);
}
#endif

#endif  // the functions of 1.2
