#include "MpioCheck.h"

#include <vector>

#include "FakeHost.h"
#include "FuzzCheck.h"
#include "FuzzHost.h"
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

    const Parsed first = Parse(text, config);
    FUZZ_CHECK(first.result == !text.empty(), "result %d for a text of %zu bytes", first.result, text.size());
    for (const DellMPIOSessionInfo& r : first.records) {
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

    const Parsed again = Parse(text, config);
    FUZZ_CHECK(again.result == first.result, "second parse: result %d, first %d", again.result, first.result);
    fuzzhost::CheckSameRecords(again.records, first.records, "second parse");
    fuzzhost::CheckSameLog(again.log, first.log, "second parse");

    const reference::MpioReport model = reference::ParseMpioReport(text, markers, configured);
    FUZZ_CHECK(first.result == model.result, "result %d, the model's %d", first.result, model.result);
    fuzzhost::CheckSameRecords(first.records, model.records, "against the model");
    fuzzhost::CheckSameLog(first.log, model.log, "against the model");
}

}  // namespace mpiocheck
