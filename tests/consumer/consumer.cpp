// A host application built against an installed KxISCSI. Built three ways by run-consumer.sh:
//
//   consumer_dlopen  (KXCONSUMER_DLOPEN) loads libKxISCSI.so.1 with dlopen, as kxiscsi does, and
//                    links only the host services; releases the object's storage itself.
//   consumer_linked  links the plug-in (KxISCSI::KxISCSI) and deletes through the concrete type.
//   consumer_pc      the linked host, built from `pkg-config --cflags --libs kxiscsi`.
//
//   consumer refused|redhat LOGFILE
//
// "refused": the system is not Red Hat, so GetInstance must return null and say why.
// "redhat":  GetInstance must return an object whose operations run in their frame, with the
//            host's logging value and log sink, through the installed libraries.
// Both use the volume functions (KxVolume.h), those of 1.1 and of 1.2: the linked hosts by name,
// the dlopen host through dlsym of the names the header gives.
// Every check prints one line; the exit status is 0 only when all of them passed.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <kxiscsi/KxISCSI.h>
#include <kxiscsi/KxVolume.h>
#include <kxiscsi/kxplatform/EvDebug.h>

#ifndef KXCONSUMER_LIBDIR
#error "KXCONSUMER_LIBDIR: the installed library directory the plug-in must come from"
#endif

namespace {

int g_failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) ++g_failures;
}

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A record "TIME LEVEL TAG [log=V] ... MESSAGE" of the host's log (kxplatform/EvDebug.h).
bool hasRecord(const std::string& log, const std::string& level, const std::string& tag, const char* logging,
               const std::string& message) {
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" " + level + " " + tag + " ") == std::string::npos) continue;
        if (logging != nullptr && line.find(std::string("[log=") + logging + "]") == std::string::npos) continue;
        if (endsWith(line, " " + message)) return true;
    }
    return false;
}

std::string realPath(const char* path) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return std::string("unresolvable ") + path;
    return resolved;
}

// Where the object that defines `symbol` was loaded from.
std::string loadedFrom(const void* symbol) {
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "unknown";
    std::string file = realPath(info.dli_fname);
    return file.substr(0, file.rfind('/'));
}

using GetInstanceFn = KxISCSI* (*)();

}  // namespace

#ifndef KXCONSUMER_DLOPEN
extern "C" KxISCSI* GetInstance();
#endif

// The volume functions the way this host reaches them.
struct Volume {
    KxExplainIscsiadmExitFn explain = nullptr;
    KxDetachVolumeFn detach = nullptr;
    KxAttachVolumeFn attach = nullptr;
    KxGetVolumeStatusFn status = nullptr;
    KxGetDevicePortalsFn portals = nullptr;
    // KXISCSI_1.2
    KxDiscoverTargetsFn discover = nullptr;
    KxLogOnTargetFn logOn = nullptr;
    KxLogOffTargetFn logOff = nullptr;
    KxDeleteNodeRecordsFn deleteRecords = nullptr;
    KxAttachVolumeExFn attachEx = nullptr;
    KxDetachVolumeExFn detachEx = nullptr;
    KxRescanVolumeFn rescan = nullptr;
    KxListIfacesFn ifaces = nullptr;
};

// A target no host has: a detach of it finds nothing to do, and says so.
const char* const kNoTarget = "iqn.2026-12.com.example:kxconsumer.none";

void useVolumeFunctions(const Volume& volume, KxISCSI* instance, const std::string& logPath) {
    const bool all = volume.explain && volume.detach && volume.attach && volume.status && volume.portals;
    check(all, "the volume functions are there (KXISCSI_1.1)");
    if (!all) return;
    const KxIscsiadmError why = volume.explain(24, "iscsiadm: initiator reported error (24 - ...)");
    check(why.name == "ISCSI_ERR_LOGIN_AUTH_FAILED" && why.hint.find("CHAP") != std::string::npos,
          "exit status 24 is explained: " + why.name + ", " + why.hint);
    const KxDevicePortals portals = volume.portals("/dev/kxconsumer-none");
    check(!portals.ok && portals.portals.empty(), "a device that does not exist has no portals");
    if (instance == nullptr) return;
    const KxDetachResult detached = volume.detach(*instance, "192.0.2.1", kNoTarget, KxDetachOptions());
    check(detached.ok && detached.notes.size() == 1 && detached.notes[0].find("not attached") == 0,
          "detaching a target that is not attached succeeds with a note (" +
              (detached.notes.empty() ? std::string("none") : detached.notes[0]) + ")");
    check(hasRecord(readFile(logPath.c_str()), "0", "KxDetachVolume", nullptr,
                    std::string("[") + kNoTarget + "] has no session through [192.0.2.1]: not attached."),
          "the detach logs under its own tag");
}

// The functions of 1.2 are built up release by release; until one is, it answers that it is not
// built yet. A check takes that answer for now and says so, so that it shows where it is taken.
bool notBuiltYet(const KxVolumeError& error) {
    return error.message.find("not built yet") != std::string::npos;
}

std::string said(bool ok, const KxVolumeError& error, const std::vector<std::string>& notes) {
    if (notBuiltYet(error)) return "not built yet: taken for now";
    if (!ok) return "failed: " + error.message;
    return notes.empty() ? std::string("no note") : notes[0];
}

// What needs no target and no session: each function of 1.2 answers, the ones that would change
// something for a target that no host has, or with options that are refused before any step, so
// that nothing is sent to the network and nothing on this host changes. On a system that
// GetInstance refuses (no `instance`), they refuse it too.
void useVolumeFunctions12(const Volume& volume, KxISCSI* instance) {
    const bool all = volume.discover && volume.logOn && volume.logOff && volume.deleteRecords && volume.attachEx &&
                     volume.detachEx && volume.rescan && volume.ifaces;
    check(all, "the volume functions of KXISCSI_1.2 are there");
    if (!all) return;
    if (instance == nullptr) {
        const KxIfaceList ifaces = volume.ifaces();
        const KxChangeReport off = volume.logOff("192.0.2.1", kNoTarget, KxVolumeOptions());
        // A loopback portal with nothing behind it: were the refusal missing, nothing would leave the host.
        const KxDiscoverReport discovered = volume.discover("127.0.0.1:1", KxVolumeOptions());
        for (const KxVolumeError* error : {&ifaces.error, &off.error, &discovered.error}) {
            check(notBuiltYet(*error) || error->message.find("not supported") != std::string::npos,
                  "a function of 1.2 refuses this system as GetInstance does (" + error->message + ")");
        }
        check(!ifaces.ok && !off.ok && !off.changed && !discovered.ok && discovered.records.empty(),
              "and changes nothing");
        return;
    }

    // Where there is no iscsiadm, what needs it fails and says why.
    const bool iscsiadm = access("/sbin/iscsiadm", X_OK) == 0;
    const KxIfaceList ifaces = volume.ifaces();
    bool hasDefault = false;
    std::string names;
    for (const KxIface& iface : ifaces.ifaces) {
        hasDefault = hasDefault || iface.name == "default";
        names += (names.empty() ? "" : " ") + iface.name;
    }
    check(
        notBuiltYet(ifaces.error) || (iscsiadm ? ifaces.ok && hasDefault : !ifaces.ok && !ifaces.error.message.empty()),
        "KxListIfaces lists the default iface, or without iscsiadm says why it cannot (" +
            (ifaces.ok ? names : said(ifaces.ok, ifaces.error, {})) + ")");

    // Of a target that is not there: nothing to do, no change, a note.
    const KxChangeReport off = volume.logOff("192.0.2.1", kNoTarget, KxVolumeOptions());
    check((off.ok && !off.changed && !off.notes.empty()) || notBuiltYet(off.error),
          "logging off a target that has no session succeeds, not changed, with a note (" +
              said(off.ok, off.error, off.notes) + ")");
    const KxChangeReport removed = volume.deleteRecords("192.0.2.1", kNoTarget, KxVolumeOptions());
    check(notBuiltYet(removed.error) || (iscsiadm ? removed.ok && !removed.changed && !removed.notes.empty()
                                                  : !removed.ok && !removed.error.message.empty()),
          "deleting the records of a target that has none succeeds, not changed, with a note, or without iscsiadm "
          "says why it cannot (" +
              said(removed.ok, removed.error, removed.notes) + ")");
    const KxRescanReport rescanned = volume.rescan("192.0.2.1", kNoTarget, KxVolumeOptions());
    check(!rescanned.ok && !rescanned.error.message.empty() && !rescanned.changed,
          "a rescan of a target without a session fails and says why (" + rescanned.error.message + ")");

    // Refused before any step: a CHAP user without a password, mutual CHAP without CHAP, a
    // portal that is none.
    KxVolumeOptions userOnly;
    userOnly.chapUser = "kxconsumer";
    const KxChangeReport logOn = volume.logOn("192.0.2.1", kNoTarget, userOnly);
    check(!logOn.ok && !logOn.error.message.empty() && !logOn.changed,
          "a logon with a CHAP user and no password is refused (" + logOn.error.message + ")");
    const KxDiscoverReport discovered = volume.discover("", KxVolumeOptions());
    check(!discovered.ok && !discovered.error.message.empty() && discovered.records.empty(),
          "a discovery of an empty portal is refused (" + discovered.error.message + ")");

    // Options of a size smaller than the struct: the members beyond it are read as their defaults,
    // whatever the memory there holds. A wait of -1 is refused where it is read.
    KxVolumeOptions badWait;
    badWait.waitSeconds = -1;
    const KxChangeReport refused = volume.logOff("192.0.2.1", kNoTarget, badWait);
    check(!refused.ok, "a wait of -1 is refused (" + said(refused.ok, refused.error, refused.notes) + ")");
    KxVolumeOptions shorter = badWait;
    shorter.size = offsetof(KxVolumeOptions, waitSeconds);
    const KxChangeReport older = volume.logOff("192.0.2.1", kNoTarget, shorter);
    check((older.ok && !older.changed) || notBuiltYet(older.error),
          "options of an older, smaller size are read with the defaults beyond it (" +
              said(older.ok, older.error, older.notes) + ")");
    KxVolumeOptions tooSmall;
    tooSmall.size = 0;
    check(!volume.logOff("192.0.2.1", kNoTarget, tooSmall).ok, "options of size 0 are refused");

    const KxDetachReport detached = volume.detachEx(*instance, "192.0.2.1", kNoTarget, KxVolumeOptions());
    check((detached.ok && !detached.changed && !detached.notes.empty()) || notBuiltYet(detached.error),
          "detaching a target that is not attached succeeds, not changed, with a note (" +
              said(detached.ok, detached.error, detached.notes) + ")");
    KxVolumeOptions mutualOnly;
    mutualOnly.chapUserIn = "target";
    mutualOnly.chapPasswordIn = "kxconsumer-secret";
    const KxAttachReport attached = volume.attachEx(*instance, "192.0.2.1", kNoTarget, mutualOnly);
    check(!attached.ok && !attached.error.message.empty() && !attached.changed &&
              attached.error.message.find("kxconsumer-secret") == std::string::npos,
          "an attach with mutual CHAP and no CHAP is refused, without the password in its reason (" +
              attached.error.message + ")");
}

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "refused" && std::string(argv[1]) != "redhat")) {
        std::fprintf(stderr, "usage: %s refused|redhat LOGFILE\n", argv[0]);
        return 2;
    }
    const bool redhat = std::string(argv[1]) == "redhat";
    const char* logPath = argv[2];
    const std::string libdir = realPath(KXCONSUMER_LIBDIR);

    // The host owns the log: every record of the plug-in reaches this sink, at every level.
    EvDebugFileInstance sink(logPath);
    EvDebugFileInstance::setDefault(&sink);
    EvDebug::setThreshold(2);

#ifdef KXCONSUMER_DLOPEN
    // By its SONAME, found through this program's run path like any system library.
    void* handle = dlopen("libKxISCSI.so.1", RTLD_NOW | RTLD_LOCAL);
    check(handle != nullptr, std::string("dlopen libKxISCSI.so.1") + (handle ? "" : std::string(": ") + dlerror()));
    if (handle == nullptr) return 1;
    auto getInstance = reinterpret_cast<GetInstanceFn>(dlsym(handle, "GetInstance"));
    check(getInstance != nullptr, "GetInstance is exported unmangled");
    if (getInstance == nullptr) return 1;
    const void* pluginSymbol = reinterpret_cast<const void*>(getInstance);
#else
    GetInstanceFn getInstance = &GetInstance;
    // Looked up rather than taken from &GetInstance, which may be this program's own PLT slot.
    const void* pluginSymbol = dlsym(RTLD_DEFAULT, "GetInstance");
#endif
    const void* platformSymbol = dlsym(RTLD_DEFAULT, "detectOSType");
    check(loadedFrom(pluginSymbol) == libdir,
          "the plug-in is the installed one, from " + libdir + " (loaded from " + loadedFrom(pluginSymbol) + ")");
    check(loadedFrom(platformSymbol) == libdir,
          "libKxPlatform is the installed one (loaded from " + loadedFrom(platformSymbol) + ")");

    Volume volume;
#ifdef KXCONSUMER_DLOPEN
    volume.explain = reinterpret_cast<KxExplainIscsiadmExitFn>(dlsym(handle, KXVOLUME_EXPLAIN_SYMBOL));
    volume.detach = reinterpret_cast<KxDetachVolumeFn>(dlsym(handle, KXVOLUME_DETACH_SYMBOL));
    volume.attach = reinterpret_cast<KxAttachVolumeFn>(dlsym(handle, KXVOLUME_ATTACH_SYMBOL));
    volume.status = reinterpret_cast<KxGetVolumeStatusFn>(dlsym(handle, KXVOLUME_STATUS_SYMBOL));
    volume.portals = reinterpret_cast<KxGetDevicePortalsFn>(dlsym(handle, KXVOLUME_PORTALS_SYMBOL));
    volume.discover = reinterpret_cast<KxDiscoverTargetsFn>(dlsym(handle, KXVOLUME_DISCOVER_SYMBOL));
    volume.logOn = reinterpret_cast<KxLogOnTargetFn>(dlsym(handle, KXVOLUME_LOGON_SYMBOL));
    volume.logOff = reinterpret_cast<KxLogOffTargetFn>(dlsym(handle, KXVOLUME_LOGOFF_SYMBOL));
    volume.deleteRecords = reinterpret_cast<KxDeleteNodeRecordsFn>(dlsym(handle, KXVOLUME_DELETE_SYMBOL));
    volume.attachEx = reinterpret_cast<KxAttachVolumeExFn>(dlsym(handle, KXVOLUME_ATTACH_EX_SYMBOL));
    volume.detachEx = reinterpret_cast<KxDetachVolumeExFn>(dlsym(handle, KXVOLUME_DETACH_EX_SYMBOL));
    volume.rescan = reinterpret_cast<KxRescanVolumeFn>(dlsym(handle, KXVOLUME_RESCAN_SYMBOL));
    volume.ifaces = reinterpret_cast<KxListIfacesFn>(dlsym(handle, KXVOLUME_IFACES_SYMBOL));
#else
    volume.explain = &KxExplainIscsiadmExit;
    volume.detach = &KxDetachVolume;
    volume.attach = &KxAttachVolume;
    volume.status = &KxGetVolumeStatus;
    volume.portals = &KxGetDevicePortals;
    volume.discover = &KxDiscoverTargets;
    volume.logOn = &KxLogOnTarget;
    volume.logOff = &KxLogOffTarget;
    volume.deleteRecords = &KxDeleteNodeRecords;
    volume.attachEx = &KxAttachVolumeEx;
    volume.detachEx = &KxDetachVolumeEx;
    volume.rescan = &KxRescanVolume;
    volume.ifaces = &KxListIfaces;
#endif

    KxISCSI* instance = getInstance();
    std::string log = readFile(logPath);
    if (!redhat) {
        check(instance == nullptr, "GetInstance refuses this system");
        check(hasRecord(log, "0", "KxISCSI::GetInstance", nullptr, "Currently not supported for this OS."),
              "GetInstance says why");
    } else {
        check(instance != nullptr, "GetInstance returns an object on Red Hat");
        check(hasRecord(log, "0", "KxISCSI::GetInstance", nullptr, "Creating a Linux - RedHat Instance..."),
              "GetInstance announces the Red Hat instance");
    }

    useVolumeFunctions(volume, instance, logPath);
    useVolumeFunctions12(volume, instance);

    if (instance != nullptr) {
        unsigned long long logging = 42;
        instance->SetLogging(logging);
        check(instance->AddiSCSITargetPortal("192.0.2.1") == 0, "AddiSCSITargetPortal returns 0");
        check(instance->RefreshiSCSITargetPortal(nullptr) == 0, "RefreshiSCSITargetPortal(null) returns 0");
        std::list<std::string> devices;
        const int found = instance->GetPhysicalDevicesForTargetIQN("iqn.2026-12.com.example:kxconsumer.none", devices);
        check(found == 0 && devices.empty(), "GetPhysicalDevicesForTargetIQN finds no disk of an unknown target");
#ifndef KXCONSUMER_DLOPEN
        // The type records and the non-virtual member are reachable only by linking the plug-in.
        auto* concrete = dynamic_cast<KxISCSILinuxRedhat*>(instance);
        check(concrete != nullptr,
              std::string("the object is a KxISCSILinuxRedhat (") + typeid(*instance).name() + ")");
        if (concrete != nullptr)
            check(concrete->DeleteiSCSIIQNFromiSCSIAdmDb(nullptr, "iqn.x") == 0,
                  "DeleteiSCSIIQNFromiSCSIAdmDb(null portal) returns 0");
#endif

        log = readFile(logPath);
        check(hasRecord(log, "-1", "KxISCSI::AddiSCSITargetPortal", nullptr,
                        "AddiSCSITargetPortal not supported for the platform. Please use RefreshiSCSITargetPortal "
                        "directly"),
              "AddiSCSITargetPortal writes its failure line");
        check(hasRecord(log, "-1", "KxISCSILinux::RefreshiSCSITargetPortal", "42", "Invalid parameters."),
              "the frame's line carries the host's logging value");
        if (access("/sbin/iscsiadm", F_OK) == 0)
            check(log.find("Running [/sbin/iscsiadm -m session -P3]") != std::string::npos,
                  "the session report ran through the installed command runner");
#ifndef KXCONSUMER_DLOPEN
        if (concrete != nullptr)
            check(hasRecord(log, "-1", "KxISCSILinux::DeleteiSCSIIQNFromiSCSIAdmDb", "42", "Invalid parameters."),
                  "DeleteiSCSIIQNFromiSCSIAdmDb runs in its frame");
            // Linked against the plug-in, the host may run the (empty, non-virtual) destructor. The
            // object is a KxISCSILinuxRedhat and nothing derives from it, so the warning about a
            // non-virtual destructor does not apply here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
        delete static_cast<KxISCSILinuxRedhat*>(instance);
#pragma GCC diagnostic pop
#else
        // No virtual destructor, and the concrete destructor would need the plug-in's virtual table
        // at link time. The object owns nothing but its storage: release that.
        ::operator delete(static_cast<void*>(instance));
#endif
    }

    EvDebugFileInstance::setDefault(nullptr);
    if (g_failures != 0) {
        std::printf("%d check(s) failed; the log was:\n%s", g_failures, readFile(logPath).c_str());
        return 1;
    }
    return 0;
}
