#include "MpioCheck.h"

#include <vector>

#include "FakeHost.h"
#include "FuzzCheck.h"
#include "FuzzHost.h"
#include "KxMpioReportParser.h"
#include "ReferenceParsers.h"
#include "kxiscsi/KxISCSI.h"

namespace mpiocheck {

namespace {

constexpr const char* kTag = "KxISCSIUnix::ParseDellMPIOOutput";
constexpr long long kLogging = 0x5eed;
constexpr size_t kMarkerBuffer = 128;

struct Parsed {
    bool result = false;
    std::vector<DellMPIOSessionInfo> records;
    std::vector<reference::LogLine> log;
};

Parsed Parse(const std::string& text, const std::map<std::string, std::string>& config) {
    fakehost::Host& h = fakehost::Host::reset();
    for (const auto& kv : config) h.strings["HostModule"][kv.first] = kv.second;
    KxISCSILinuxRedhat plugin;
    unsigned long long logging = kLogging;
    plugin.SetLogging(logging);
    h.log.clear();

    Parsed p;
    p.records.push_back({"stale-volume", "stale-iqn", "/dev/stale"});
    p.result = plugin.ParseDellMPIOOutput(text, p.records);
    p.log = fuzzhost::LinesOf(h, kTag);
    for (const auto& r : h.log) {
        FUZZ_CHECK(r.tag == kTag && r.hasLogging && r.logging == kLogging,
                   "line [%s] under tag [%s]: the parser logs with its tag and the object's logging value",
                   fuzzcheck::Shown(r.text).c_str(), r.tag.c_str());
    }
    return p;
}

}  // namespace

void Check(const std::string& text, const std::map<std::string, std::string>& config) {
    using fuzzcheck::Contains;
    using fuzzcheck::Shown;

    // The markers are used only as a set of three, each one found in the store (fitting its
    // 128-byte buffer) and not empty; otherwise the built-in three.
    reference::MpioMarkers markers;
    bool configured = true;
    std::string chosen[3];
    const char* keys[3] = {"VolumeKey", "TargetIQNKey", "MPIODeviceKey"};
    for (int i = 0; i < 3; ++i) {
        auto it = config.find(keys[i]);
        if (it == config.end() || it->second.empty() || it->second.size() >= kMarkerBuffer) {
            configured = false;
            break;
        }
        chosen[i] = it->second;
    }
    if (configured) {
        markers.volume = chosen[0];
        markers.target = chosen[1];
        markers.device = chosen[2];
    }

    // The core with the markers the configuration makes, without a line sink: fuzzing is about the
    // scan.
    std::vector<DellMPIOSessionInfo> core{{"stale-volume", "stale-iqn", "/dev/stale"}};
    const bool coreResult =
        kxiscsi::detail::ParseMpioReport(text, {markers.volume, markers.target, markers.device}, core);
    FUZZ_CHECK(coreResult == !text.empty(), "result %d for a text of %zu bytes", coreResult, text.size());
    for (const DellMPIOSessionInfo& r : core) {
        FUZZ_CHECK(Contains(text, markers.volume + r.sVolumeName), "volume [%s] does not follow the volume marker",
                   Shown(r.sVolumeName).c_str());
        FUZZ_CHECK(Contains(text, markers.target + r.sTargetIQN), "target [%s] does not follow the target marker",
                   Shown(r.sTargetIQN).c_str());
        FUZZ_CHECK(Contains(text, markers.device + r.sMPIODevice), "device [%s] does not follow the device marker",
                   Shown(r.sMPIODevice).c_str());
        for (const std::string* v : {&r.sVolumeName, &r.sTargetIQN, &r.sMPIODevice}) {
            FUZZ_CHECK(v->find('\n') == std::string::npos, "value [%s] runs past its line", Shown(*v).c_str());
        }
    }

    const reference::MpioReport model = reference::ParseMpioReport(text, markers, configured);
    FUZZ_CHECK(coreResult == model.result, "result %d, the model's %d", coreResult, model.result);
    fuzzhost::CheckSameRecords(core, model.records, "the core against the model");

    // The exported member: the markers read from the store, the core's result and records, and
    // exactly the model's lines.
    const Parsed first = Parse(text, config);
    FUZZ_CHECK(first.result == coreResult, "result %d, the core's %d", first.result, coreResult);
    fuzzhost::CheckSameRecords(first.records, core, "the exported parser against the core");
    fuzzhost::CheckSameLog(first.log, model.log, "against the model");
    const Parsed again = Parse(text, config);
    FUZZ_CHECK(again.result == first.result, "second parse: result %d, first %d", again.result, first.result);
    fuzzhost::CheckSameRecords(again.records, first.records, "second parse");
    fuzzhost::CheckSameLog(again.log, first.log, "second parse");
}

}  // namespace mpiocheck
