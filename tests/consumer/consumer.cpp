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
// Both use the volume functions (KxVolume.h): the linked hosts by name, the dlopen host through
// dlsym of the names the header gives.
// Every check prints one line; the exit status is 0 only when all of them passed.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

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
#else
    volume.explain = &KxExplainIscsiadmExit;
    volume.detach = &KxDetachVolume;
    volume.attach = &KxAttachVolume;
    volume.status = &KxGetVolumeStatus;
    volume.portals = &KxGetDevicePortals;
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
