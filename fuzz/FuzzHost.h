// The fuzz targets run the plug-in against the recording test double; these read back what it
// recorded in the form the reference models write.
#pragma once

#include <string>
#include <vector>

#include "FakeHost.h"
#include "FuzzCheck.h"
#include "ReferenceParsers.h"
#include "kxiscsi/KxISCSIRecords.h"

namespace fuzzhost {

inline std::vector<reference::LogLine> LinesOf(const fakehost::Host& h, const std::string& tag) {
    std::vector<reference::LogLine> lines;
    for (const auto& r : h.log) {
        if (r.tag == tag) lines.push_back({r.level, r.text});
    }
    return lines;
}

inline std::string Show(const iSSCSISessionInfo& r) {
    return fuzzcheck::Shown(r.sDeviceName) + " | " + fuzzcheck::Shown(r.sTargetPortal) + " | " +
           fuzzcheck::Shown(r.sTargetVolIQN);
}

inline std::string Show(const DellMPIOSessionInfo& r) {
    return fuzzcheck::Shown(r.sVolumeName) + " | " + fuzzcheck::Shown(r.sTargetIQN) + " | " +
           fuzzcheck::Shown(r.sMPIODevice);
}

inline bool Same(const iSSCSISessionInfo& a, const iSSCSISessionInfo& b) {
    return a.sDeviceName == b.sDeviceName && a.sTargetPortal == b.sTargetPortal && a.sTargetVolIQN == b.sTargetVolIQN;
}

inline bool Same(const DellMPIOSessionInfo& a, const DellMPIOSessionInfo& b) {
    return a.sVolumeName == b.sVolumeName && a.sTargetIQN == b.sTargetIQN && a.sMPIODevice == b.sMPIODevice;
}

template <class Record>
void CheckSameRecords(const std::vector<Record>& got, const std::vector<Record>& want, const char* what) {
    const size_t n = got.size() < want.size() ? got.size() : want.size();
    for (size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(Same(got[i], want[i]), "%s: record %zu is [%s], expected [%s]", what, i, Show(got[i]).c_str(),
                   Show(want[i]).c_str());
    }
    FUZZ_CHECK(got.size() == want.size(), "%s: %zu records, expected %zu", what, got.size(), want.size());
}

inline void CheckSameLog(const std::vector<reference::LogLine>& got, const std::vector<reference::LogLine>& want,
                         const char* what) {
    const size_t n = got.size() < want.size() ? got.size() : want.size();
    for (size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(got[i] == want[i], "%s: log line %zu is (%d) [%s], expected (%d) [%s]", what, i, got[i].level,
                   fuzzcheck::Shown(got[i].text).c_str(), want[i].level, fuzzcheck::Shown(want[i].text).c_str());
    }
    FUZZ_CHECK(got.size() == want.size(), "%s: %zu log lines, expected %zu (next expected: [%s])", what, got.size(),
               want.size(), n < want.size() ? fuzzcheck::Shown(want[n].text).c_str() : "");
}

}  // namespace fuzzhost
