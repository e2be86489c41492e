// The session report parser on any text: its core without a line sink, as fuzzing is about the
// walk, then the exported ParseIscsiadmSessionInfoOutput for its lines.
//
// Beyond not crashing: every device is "/dev/" plus a plain kernel name ([A-Za-z0-9_.-], 1 to 31,
// not "." or "..": nothing a host mounts can lead elsewhere) that stands in the text, and every
// portal and IQN stands in the text too (nothing is read from outside it); IQNs hold none of the
// characters that cut them; the records are exactly those of the plain model of the format
// (reference::ParseSessionReport), which the bounded, remembering searches of the parser must not
// change. The exported parser returns true, appends behind what the vector held, gives
// the core's records and exactly the model's log lines, under its tag and without a logging value,
// and a second call gives the same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "FuzzCheck.h"
#include "FuzzHost.h"
#include "KxSessionReportParser.h"
#include "ReferenceParsers.h"
#include "kxiscsi/KxISCSIRedHat5.h"

namespace {

constexpr const char* kTag = "ParseIscsiadmSessionInfoOutput";

struct Parsed {
    std::vector<iSSCSISessionInfo> records;
    std::vector<reference::LogLine> log;
};

Parsed Parse(const std::string& text) {
    fakehost::Host& h = fakehost::Host::reset();
    Parsed p;
    const iSSCSISessionInfo earlier{"/dev/earlier", "earlier-portal", "earlier-iqn"};
    p.records.push_back(earlier);
    FUZZ_CHECK(ParseIscsiadmSessionInfoOutput(text, p.records), "the parser has no failure result");
    FUZZ_CHECK(!p.records.empty() && fuzzhost::Same(p.records.front(), earlier),
               "a record the vector held before the call was lost or changed");
    p.records.erase(p.records.begin());
    p.log = fuzzhost::LinesOf(h, kTag);
    for (const auto& r : h.log) {
        FUZZ_CHECK(r.tag == kTag && !r.hasLogging,
                   "line [%s] under tag [%s]: a free function logs with its own "
                   "tag and no logging value",
                   fuzzcheck::Shown(r.text).c_str(), r.tag.c_str());
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzzcheck::Contains;
    using fuzzcheck::Shown;
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<iSSCSISessionInfo> core;
    kxiscsi::detail::ParseSessionReport(text, core);
    for (const iSSCSISessionInfo& r : core) {
        FUZZ_CHECK(fuzzcheck::StartsWith(r.sDeviceName, "/dev/"), "device [%s]", Shown(r.sDeviceName).c_str());
        const std::string name = r.sDeviceName.substr(5);
        FUZZ_CHECK(Contains(text, "Attached scsi disk " + name), "device [%s] is not a disk name of the text",
                   Shown(r.sDeviceName).c_str());
        const bool plain =
            !name.empty() && name.size() <= 31 && name != "." && name != ".." &&
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
                std::string::npos;
        FUZZ_CHECK(plain, "device [%s] is not a plain kernel block-device name", Shown(r.sDeviceName).c_str());
        // A bare IPv6 address is returned in brackets; anything else as the report printed it.
        const std::string& portal = r.sTargetPortal;
        const std::string bare = portal.size() > 2 && portal.front() == '[' && portal.back() == ']'
                                     ? portal.substr(1, portal.size() - 2) + ":"
                                     : portal;
        FUZZ_CHECK(Contains(text, "Persistent Portal: " + portal) || Contains(text, "Network Portal: " + portal) ||
                       Contains(text, "Persistent Portal: " + bare) || Contains(text, "Network Portal: " + bare),
                   "portal [%s] does not follow a portal marker in the text", Shown(portal).c_str());
        FUZZ_CHECK(!portal.empty(), "a record without a portal");
        FUZZ_CHECK(Contains(text, "Target: " + r.sTargetVolIQN) || Contains(text, "TargetName: " + r.sTargetVolIQN),
                   "IQN [%s] does not follow a target marker in the text", Shown(r.sTargetVolIQN).c_str());
        FUZZ_CHECK(r.sTargetVolIQN.find_first_of(" \n") == std::string::npos, "IQN [%s] holds a blank or line break",
                   Shown(r.sTargetVolIQN).c_str());
    }

    const reference::SessionReport model = reference::ParseSessionReport(text);
    fuzzhost::CheckSameRecords(core, model.records, "the core against the model");

    const Parsed first = Parse(text);
    fuzzhost::CheckSameRecords(first.records, core, "the exported parser against the core");
    fuzzhost::CheckSameLog(first.log, model.log, "against the model");
    const Parsed again = Parse(text);
    fuzzhost::CheckSameRecords(again.records, first.records, "second parse");
    fuzzhost::CheckSameLog(again.log, first.log, "second parse");
    return 0;
}
