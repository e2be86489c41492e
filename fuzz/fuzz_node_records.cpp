// The node-record parser (`iscsiadm -m node -o show`), the settings of any record it shows, the
// discovery and iface listings' parsers and device-mapper's multipath status and table lines on
// any text, and the explanation of an exit status with any error text.
//
// Beyond not crashing: every record has a target that stands in the text (blanks around a value
// are not part of it), an iface, and a portal whose text reads back as the same portal; there are
// never more records than blocks (than lines, for the listings); a second parse gives the same. The explanation names every code of open-iscsi's table and no other,
// gives a next step for every failure, and names a lock file only as it stands in the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "KxMultipathStatus.h"
#include "KxNodeRecords.h"
#include "KxPortal.h"
#include "kxiscsi/KxVolume.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using kxiscsi::detail::NodeRecord;

bool Same(const std::vector<NodeRecord>& a, const std::vector<NodeRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].target != b[i].target || a[i].portal != b[i].portal || a[i].tpgt != b[i].tpgt ||
            a[i].startup != b[i].startup) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<NodeRecord> records = kxiscsi::detail::ParseNodeRecords(text);
    FUZZ_CHECK(records.size() <= Count(text, "# BEGIN RECORD"), "%zu records", records.size());
    for (const NodeRecord& record : records) {
        FUZZ_CHECK(!record.target.empty(), "a record without a target");
        FUZZ_CHECK(fuzzcheck::Contains(text, record.target), "target [%s] is not in the text",
                   fuzzcheck::Shown(record.target).c_str());
        const std::string printed = kxiscsi::detail::PortalText(record.portal);
        kxiscsi::detail::Portal portal;
        FUZZ_CHECK(kxiscsi::detail::ParsePortal(printed, portal) && !portal.address.empty() && portal == record.portal,
                   "portal [%s] does not read back as itself", fuzzcheck::Shown(printed).c_str());
    }
    FUZZ_CHECK(Same(records, kxiscsi::detail::ParseNodeRecords(text)), "a second parse differs");
    for (const NodeRecord& record : records) FUZZ_CHECK(!record.iface.empty(), "a record without an iface");

    const size_t lines = Count(text, "\n") + 1;
    const std::vector<NodeRecord> found = kxiscsi::detail::ParseDiscoveredRecords(text);
    FUZZ_CHECK(found.size() <= lines, "%zu discovered records in %zu lines", found.size(), lines);
    for (const NodeRecord& record : found) {
        FUZZ_CHECK(!record.target.empty() && fuzzcheck::Contains(text, record.target), "discovered target [%s]",
                   fuzzcheck::Shown(record.target).c_str());
        const std::string printed = kxiscsi::detail::PortalText(record.portal);
        kxiscsi::detail::Portal portal;
        FUZZ_CHECK(kxiscsi::detail::ParsePortal(printed, portal) && portal == record.portal,
                   "discovered portal [%s] does not read back as itself", fuzzcheck::Shown(printed).c_str());
        FUZZ_CHECK(record.tpgt >= 0, "a discovered record without its tpgt");
    }
    FUZZ_CHECK(Same(found, kxiscsi::detail::ParseDiscoveredRecords(text)), "a second discovery parse differs");
    const std::vector<KxIface> ifaces = kxiscsi::detail::ParseIfaceRecords(text);
    FUZZ_CHECK(ifaces.size() <= lines, "%zu ifaces in %zu lines", ifaces.size(), lines);
    for (const KxIface& iface : ifaces) {
        FUZZ_CHECK(!iface.name.empty() && fuzzcheck::Contains(text, iface.name), "iface [%s]",
                   fuzzcheck::Shown(iface.name).c_str());
    }

    const std::vector<kxiscsi::detail::RecordSettings> settings = kxiscsi::detail::ParseRecordSettings(text);
    FUZZ_CHECK(settings.size() <= Count(text, "# BEGIN RECORD"), "%zu settings blocks", settings.size());
    for (const auto& block : settings) {
        for (const auto& [key, value] : block) {
            FUZZ_CHECK(!key.empty() && fuzzcheck::Contains(text, key + " = "), "setting [%s]",
                       fuzzcheck::Shown(key).c_str());
        }
    }
    for (const kxiscsi::detail::MultipathStatus& map : kxiscsi::detail::ParseMultipathStatus(text)) {
        FUZZ_CHECK(map.activePaths() <= static_cast<int>(map.paths.size()), "more active paths than paths");
        for (const auto& path : map.paths) {
            FUZZ_CHECK(fuzzcheck::Contains(path.dev, ":") && fuzzcheck::Contains(text, path.dev), "path [%s]",
                       fuzzcheck::Shown(path.dev).c_str());
        }
    }
    for (const std::string& name : kxiscsi::detail::MapsQueueingWithoutPath(text)) {
        FUZZ_CHECK(fuzzcheck::Contains(text, name + ": ") && fuzzcheck::Contains(text, "queue_if_no_path"),
                   "map [%s] queueing", fuzzcheck::Shown(name).c_str());
    }

    const int code = size == 0 ? 0 : static_cast<int>(static_cast<int8_t>(data[0])) * 2;
    const std::string err = size == 0 ? std::string() : text.substr(1);
    const KxIscsiadmError why = KxExplainIscsiadmExit(code, err.c_str());
    FUZZ_CHECK(why.code == code, "code %d became %d", code, why.code);
    FUZZ_CHECK((code >= 0 && code <= 33) == !why.name.empty(), "code %d has the name [%s]", code, why.name.c_str());
    FUZZ_CHECK(code == 0 || !why.hint.empty(), "code %d has no next step", code);
    const std::string marker = "Timeout on acquiring lock on DB: ";
    if (code == 6 && fuzzcheck::Contains(why.hint, "holds the node database's lock ")) {
        FUZZ_CHECK(fuzzcheck::Contains(err, marker), "a lock file named without the line that names it");
    }
    return 0;
}
