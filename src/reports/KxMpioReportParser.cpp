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
// The report length from which the records' vector would outgrow the cache (about 1,500 records of
// 96 bytes from blocks of ~140 bytes): the parser counts the blocks first, to grow it only once.
constexpr size_t kCountFirstBytes = 256 * 1024;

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

enum class ScanEnd { NoVolume, NoTarget, NoDevice };

void NoCut(std::string_view) {}
void NoCut(std::string_view, std::string_view) {}

// The blocks of the report in the order of the text: `block` gets the three values of each
// complete one; the scan ends at the first marker missing, and a block cut short gives what it
// had to `cutAfterVolume` or `cutAfterTarget`. Every search starts at the position where the last
// one ended, which only moves forward, so the scan reads each byte a bounded number of times
// however the text is shaped.
template <class Block, class CutAfterVolume = void (*)(std::string_view),
          class CutAfterTarget = void (*)(std::string_view, std::string_view)>
ScanEnd ScanBlocks(std::string_view text, const MpioMarkers& markers, Block&& block,
                   CutAfterVolume&& cutAfterVolume = NoCut, CutAfterTarget&& cutAfterTarget = NoCut) {
    size_t pos = 0;
    for (;;) {
        const size_t volumeAt = text.find(markers.volume, pos);
        if (volumeAt == std::string_view::npos) return ScanEnd::NoVolume;
        const std::string_view volume = CutLine(text, volumeAt + markers.volume.size(), pos);

        const size_t targetAt = text.find(markers.target, pos);
        if (targetAt == std::string_view::npos) {
            cutAfterVolume(volume);
            return ScanEnd::NoTarget;
        }
        const std::string_view target = CutLine(text, targetAt + markers.target.size(), pos);

        const size_t deviceAt = text.find(markers.device, pos);
        if (deviceAt == std::string_view::npos) {
            cutAfterTarget(volume, target);
            return ScanEnd::NoDevice;
        }
        block(volume, target, CutLine(text, deviceAt + markers.device.size(), pos));
    }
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

    // On a long report the records take their final storage at once: a first scan that only
    // counts the complete blocks costs less than growing the vector, which moves every record
    // built so far into fresh pages at each step. Below that the vector stays in the cache and
    // its growth costs less than the second scan.
    if (text.size() > kCountFirstBytes) {
        size_t complete = 0;
        ScanBlocks(text, markers, [&complete](std::string_view, std::string_view, std::string_view) { ++complete; });
        records.reserve(complete);
    }

    const ScanEnd end = ScanBlocks(
        text, markers,
        [&records, &log](std::string_view volume, std::string_view target, std::string_view device) {
            records.push_back(DellMPIOSessionInfo{std::string(volume), std::string(target), std::string(device)});
            const DellMPIOSessionInfo& record = records.back();
            if (log.enabled(0)) {
                log.Log(0, "Volume Name [%s]", record.sVolumeName.c_str());
                log.Log(0, "TargetIQN [%s]", record.sTargetIQN.c_str());
                log.Log(0, "Dell MPIO Device [%s]", record.sMPIODevice.c_str());
            }
        },
        [&log](std::string_view volume) {
            if (log.enabled(0)) log.Log(0, "Volume Name [%s]", std::string(volume).c_str());
        },
        [&log](std::string_view volume, std::string_view target) {
            if (log.enabled(0)) {
                log.Log(0, "Volume Name [%s]", std::string(volume).c_str());
                log.Log(0, "TargetIQN [%s]", std::string(target).c_str());
            }
        });
    switch (end) {
    case ScanEnd::NoVolume:
        log.Log(-1, "Unable to parse the input or end of input string. Volume string not found!");
        break;
    case ScanEnd::NoTarget:
        log.Log(-1, "Unable to parse the input. Target string not found!");
        break;
    case ScanEnd::NoDevice:
        log.Log(-1, "Unable to parse the input. Device to mount string not found!");
        break;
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
