// A stand-in for the plug-in, built from the public header, for testing kxiscsi as a program.
//
// It answers from the environment and appends one line per call to the file named by
// KXFAKE_CALLS, with every argument in brackets:
//
//   GetInstance timeout=0
//   LogOnToiSCSITarget [192.0.2.10] [iqn.2001-05.com.example:disk1]
//
//   KXFAKE_REFUSE=1      GetInstance returns null
//   KXFAKE_RESULT=N      what every operation returns (default 1)
//   KXFAKE_THROW=1       every operation throws
//   KXFAKE_DEVICES=a,b   the list of GetPhysicalDevicesForTargetIQN
//   KXFAKE_DEVICE, KXFAKE_PORTAL, KXFAKE_IQN   the buffers' answers
//   KXFAKE_RUNS=LINES    command lines, one a line, that every operation runs in turn through the
//                        host's runner, as a worker runs its steps: the first that fails ends
//                        the operation with result 0
//
// Every operation also writes one log line at each of the levels -1, 0 and 2 through the host
// log, so a test sees which levels kxiscsi lets through, and where to.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "kxiscsi/KxISCSI.h"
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

// Runs the lines of KXFAKE_RUNS; false at the first that fails.
bool runSteps() {
    const std::string lines = env("KXFAKE_RUNS");
    for (size_t start = 0; start < lines.size();) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        std::string out, err;
        const int rc = KxProcess::system(lines.substr(start, end - start).c_str(), &out, &err, 0, false);
        record("run " + std::to_string(rc));
        if (rc != 0) return false;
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
    if (env("KXFAKE_THROW") == "1") throw std::runtime_error("fake exception from the plug-in");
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

int KxISCSILinuxRedhat::LogOnToiSCSITarget(const char* portal, const char* iqn) {
    return answer(call("LogOnToiSCSITarget", {portal, iqn}));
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
    return answer(call("LogOnToiSCSITargetUsingCHAP", {portal, iqn, user, password}));
}

#ifndef FAKE_WITHOUT_DELETE
int KxISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb(const char* portal, const char* iqn) {
    return answer(call("DeleteiSCSIIQNFromiSCSIAdmDb", {portal, iqn}));
}
#endif

extern "C" KxISCSI* GetInstance() {
    record("GetInstance timeout=" + std::to_string(KxProcess::defaultTimeout()));
    if (env("KXFAKE_REFUSE") == "1") return nullptr;
    return new KxISCSILinuxRedhat();
}
