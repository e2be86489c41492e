// The MPIO tool's status report: its parser and the lookup that runs the tool, with pauses, until
// the report names a target.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kxiscsi/KxISCSI.h>
#include <kxplatform/EvDebug.h>
#include <kxplatform/WuSleep.h>

#include "KxFrame.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"

namespace {

using namespace kxiscsi::detail;

constexpr int kMarkerBufferSize = 128;
constexpr int kDefaultRetryCount = 5;
constexpr int kPauseDuration = 20000;

// The value after a marker that ends at `from`: the rest of its line, without the line feed (a
// carriage return before it stays). `next` becomes the start of the following line, or the end of
// the text when no line feed follows.
std::string_view CutLine(std::string_view text, size_t from, size_t& next) {
    const size_t end = text.find('\n', from);
    if (end == std::string_view::npos) {
        next = text.size();
        return text.substr(from);
    }
    next = end + 1;
    return text.substr(from, end - from);
}

}  // namespace

bool KxISCSIUnix::ParseDellMPIOOutput(std::string text, std::vector<DellMPIOSessionInfo>& records) {
    const char* const tag = "KxISCSIUnix::ParseDellMPIOOutput";
    const long long logging = static_cast<long long>(m_ullLogging);
    EvEvent log;

    // The markers are read afresh on every call, and only as a set of three. An empty configured
    // marker would be found at every position and the scan would never end, so it counts as not
    // configured, and the built-in markers are used for all three.
    char volumeKey[kMarkerBufferSize] = {};
    char targetKey[kMarkerBufferSize] = {};
    char deviceKey[kMarkerBufferSize] = {};
    const bool configured = GetRegStr(nullptr, "VolumeKey", volumeKey, kMarkerBufferSize) && volumeKey[0] != '\0' &&
                            GetRegStr(nullptr, "TargetIQNKey", targetKey, kMarkerBufferSize) && targetKey[0] != '\0' &&
                            GetRegStr(nullptr, "MPIODeviceKey", deviceKey, kMarkerBufferSize) && deviceKey[0] != '\0';
    std::string_view volumeMarker = "Volume: ";
    std::string_view targetMarker = "Target name: ";
    std::string_view deviceMarker = "Device to mount: ";
    if (configured) {
        volumeMarker = volumeKey;
        targetMarker = targetKey;
        deviceMarker = deviceKey;
        log.DebugLvl(tag, 0, logging, "Volume Reg Key[%s]", volumeKey);
        log.DebugLvl(tag, 0, logging, "TargetIQN Key[%s]", targetKey);
        log.DebugLvl(tag, 0, logging, "Device to mount Key[%s]", deviceKey);
    } else {
        log.DebugLvl(tag, 0, logging, "Reg Keys not set. Using default values...");
    }

    records.clear();
    if (text.empty()) {
        log.DebugLvl(tag, -1, logging, "Invalid parameters.");
        return false;
    }
    log.DebugLvl(tag, 2, logging, "Input to parse[%s]", text.c_str());

    // Every search starts at `pos`, which only moves forward, so the scan reads each byte a bounded
    // number of times however the text is shaped.
    const std::string_view all = text;
    size_t pos = 0;
    for (;;) {
        const size_t volumeAt = all.find(volumeMarker, pos);
        if (volumeAt == std::string_view::npos) {
            log.DebugLvl(tag, -1, logging,
                         "Unable to parse the input or end of input string. Volume string not found!");
            break;
        }
        DellMPIOSessionInfo record;
        record.sVolumeName = std::string(CutLine(all, volumeAt + volumeMarker.size(), pos));
        log.DebugLvl(tag, 0, logging, "Volume Name [%s]", record.sVolumeName.c_str());

        const size_t targetAt = all.find(targetMarker, pos);
        if (targetAt == std::string_view::npos) {
            log.DebugLvl(tag, -1, logging, "Unable to parse the input. Target string not found!");
            break;
        }
        record.sTargetIQN = std::string(CutLine(all, targetAt + targetMarker.size(), pos));
        log.DebugLvl(tag, 0, logging, "TargetIQN [%s]", record.sTargetIQN.c_str());

        const size_t deviceAt = all.find(deviceMarker, pos);
        if (deviceAt == std::string_view::npos) {
            log.DebugLvl(tag, -1, logging, "Unable to parse the input. Device to mount string not found!");
            break;
        }
        record.sMPIODevice = std::string(CutLine(all, deviceAt + deviceMarker.size(), pos));
        log.DebugLvl(tag, 0, logging, "Dell MPIO Device [%s]", record.sMPIODevice.c_str());

        records.push_back(std::move(record));
    }
    return true;
}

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
        WUSLEEP_InTeRnAl(kPauseDuration, "KxISCSILinux", __LINE__);
    }
    frame.Log(-1, "MPIO Device for for Target IQN [%s] still not visible", iqn.c_str());
    frame.Log(-1, "Unable to find the MPIO device for the given Target IQN [%s]", iqn.c_str());
    return false;
}
