// The MPIO tool's status report parser: the pure core over the text, and the exported member that
// reads the markers from configuration (at every call) and hands the core the host log.
#include "KxMpioReportParser.h"

#include <string>
#include <utility>

#include <kxiscsi/KxISCSI.h>
#include <kxplatform/EvDebug.h>

namespace {

using namespace kxiscsi::detail;

constexpr int kMarkerBufferSize = 128;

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

// What the configuration says the markers are, read into buffers that live for one parse.
struct ConfiguredMarkers {
    char volume[kMarkerBufferSize] = {};
    char target[kMarkerBufferSize] = {};
    char device[kMarkerBufferSize] = {};
};

// The markers are read afresh on every call, and only as a set of three. An empty configured
// marker counts as not configured, and the built-in markers are used for all three.
MpioMarkers ChooseMarkers(KxISCSICommonUtils& config, ConfiguredMarkers& read, LineSink& log) {
    const bool configured =
        config.GetRegStr(nullptr, "VolumeKey", read.volume, kMarkerBufferSize) && read.volume[0] != '\0' &&
        config.GetRegStr(nullptr, "TargetIQNKey", read.target, kMarkerBufferSize) && read.target[0] != '\0' &&
        config.GetRegStr(nullptr, "MPIODeviceKey", read.device, kMarkerBufferSize) && read.device[0] != '\0';
    if (!configured) {
        log.Log(0, "Reg Keys not set. Using default values...");
        return MpioMarkers{};
    }
    log.Log(0, "Volume Reg Key[%s]", read.volume);
    log.Log(0, "TargetIQN Key[%s]", read.target);
    log.Log(0, "Device to mount Key[%s]", read.device);
    return MpioMarkers{read.volume, read.target, read.device};
}

}  // namespace

namespace kxiscsi {
namespace detail {

bool ParseMpioReport(std::string_view text, MpioMarkers markers, std::vector<DellMPIOSessionInfo>& records,
                     LineSink* lines) {
    LineSink& log = lines != nullptr ? *lines : NoLines();
    if (markers.volume.empty() || markers.target.empty() || markers.device.empty()) {
        markers = MpioMarkers{};
    }
    records.clear();
    if (text.empty()) {
        log.Log(-1, "Invalid parameters.");
        return false;
    }
    log.Log(2, "Input to parse[%.*s]", PrintfLength(text), text.data());

    // Every search starts at `pos`, which only moves forward, so the scan reads each byte a bounded
    // number of times however the text is shaped.
    size_t pos = 0;
    for (;;) {
        const size_t volumeAt = text.find(markers.volume, pos);
        if (volumeAt == std::string_view::npos) {
            log.Log(-1, "Unable to parse the input or end of input string. Volume string not found!");
            break;
        }
        DellMPIOSessionInfo record;
        record.sVolumeName = std::string(CutLine(text, volumeAt + markers.volume.size(), pos));
        log.Log(0, "Volume Name [%s]", record.sVolumeName.c_str());

        const size_t targetAt = text.find(markers.target, pos);
        if (targetAt == std::string_view::npos) {
            log.Log(-1, "Unable to parse the input. Target string not found!");
            break;
        }
        record.sTargetIQN = std::string(CutLine(text, targetAt + markers.target.size(), pos));
        log.Log(0, "TargetIQN [%s]", record.sTargetIQN.c_str());

        const size_t deviceAt = text.find(markers.device, pos);
        if (deviceAt == std::string_view::npos) {
            log.Log(-1, "Unable to parse the input. Device to mount string not found!");
            break;
        }
        record.sMPIODevice = std::string(CutLine(text, deviceAt + markers.device.size(), pos));
        log.Log(0, "Dell MPIO Device [%s]", record.sMPIODevice.c_str());

        records.push_back(std::move(record));
    }
    return true;
}

}  // namespace detail
}  // namespace kxiscsi

bool KxISCSIUnix::ParseDellMPIOOutput(std::string text, std::vector<DellMPIOSessionInfo>& records) {
    EvEvent context;
    HostLogSink log(context, "KxISCSIUnix::ParseDellMPIOOutput", m_ullLogging);
    ConfiguredMarkers read;
    const MpioMarkers markers = ChooseMarkers(*this, read, log);
    return ParseMpioReport(text, markers, records, &log);
}
