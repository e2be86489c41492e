// The MPIO lookup: runs the MPIO tool, with pauses, until its status report names a target. The
// report's parser is KxMpioReportParser.cpp.
#include <string>
#include <utility>
#include <vector>

#include <kxiscsi/KxISCSI.h>
#include <kxplatform/WuSleep.h>

#include "KxFrame.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"

namespace {

using namespace kxiscsi::detail;

constexpr int kDefaultRetryCount = 5;
constexpr int kPauseMilliseconds = 20000;

}  // namespace

bool KxISCSIUnix::GetDellMPIODeviceForTargetIQN(std::string iqn, std::string& device) {
    // A member, but its lines carry no logging value: it logs as the workers do.
    Frame frame("KxISCSIUnix::GetDellMPIODeviceForTargetIQN");
    if (!frame.ArgumentsValid(!iqn.empty())) {
        return false;
    }
    // The store may leave the count alone or write 0 when nothing is configured: 5 either way.
    int retryCount = kDefaultRetryCount;
    GetRegInt(nullptr, "nRetryCounter", &retryCount);
    if (retryCount == 0) {
        retryCount = kDefaultRetryCount;
    }

    std::string out;
    std::string err;
    const std::string command = std::string(kEhcmcli) + " status";
    for (int attempt = 1;; ++attempt) {
        if (!ToolPresent(frame, kEhcmcli)) {
            return false;
        }
        if (RunTool(frame, command, out, err) != 0) {
            LogRunFailure(frame, command, err);
            return false;
        }
        std::vector<DellMPIOSessionInfo> records;
        // The next run replaces the output anyway, so the parser may have this one.
        if (!ParseDellMPIOOutput(std::move(out), records)) {
            frame.Log(-1, "Failed to parse ehcmcli command output.");
            return false;
        }
        // The whole report is read: when a target is listed twice, its last entry is the answer.
        bool found = false;
        for (const DellMPIOSessionInfo& record : records) {
            if (record.sTargetIQN == iqn) {
                device = record.sMPIODevice;
                frame.Log(0, "MPIO Device [%s] found for Target IQN [%s]", device.c_str(), iqn.c_str());
                found = true;
            }
        }
        if (found) {
            return true;
        }
        if (attempt >= retryCount) {
            break;
        }
        // A volume that was just logged on takes a while to show up in the tool's report.
        WUSLEEP_InTeRnAl(kPauseMilliseconds, "KxISCSILinux", __LINE__);
    }
    frame.Log(-1, "MPIO Device for for Target IQN [%s] still not visible", iqn.c_str());
    frame.Log(-1, "Unable to find the MPIO device for the given Target IQN [%s]", iqn.c_str());
    return false;
}
