// The iscsiadm session report parser: how the text of the report becomes one record per attached
// disk. The pure core runs over a string_view with an optional line sink; the exported
// ParseIscsiadmSessionInfoOutput is the core with the host log.
//
// The parser reads two shapes of report. The old `iscsiadm -m session -i` listing prints one block
// per session ("TargetName: ", "Network Portal: "); the `-P3` tree prints a "Target: " line, then
// "Persistent Portal: " and the sessions under it. Markers are found anywhere in the text, not only
// at a line start, and the old shape is tried first: only when it has no (further) section is the
// whole text read again for the tree shape.
//
// Every search has a bound or a memory, so the work stays linear in the text, also on a report of
// a million targets without disks, or with a disk line whose "State:" never comes.
#include "KxSessionReportParser.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <kxplatform/EvDebug.h>

#include "kxiscsi/KxISCSIRedHat5.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// The first occurrence of `needle` that begins at or after `from` and before `limit`; npos when
// there is none. Reads no character beyond the last such occurrence could reach.
size_t FindBeginningBefore(std::string_view text, std::string_view needle, size_t from, size_t limit) {
    if (from >= limit || from >= text.size()) {
        return npos;
    }
    const size_t windowEnd = std::min(text.size(), limit + needle.size() - 1);
    return text.substr(0, windowEnd).find(needle, from);
}

// A substring search that remembers its last answer. The first occurrence of the needle at or
// after X is a property of the text alone, so a search that failed from X fails from every later
// offset, and one that found the needle at Y answers every search from X..Y. A search from before
// the remembered start only needs to look at occurrences that begin before it. Any sequence of
// calls therefore touches each character a bounded number of times per pass over the text.
class RememberingFinder {
public:
    RememberingFinder(std::string_view text, std::string_view needle) : m_text(text), m_needle(needle) {}

    size_t find(size_t from) {
        if (m_known && from >= m_from && (m_at == npos || from <= m_at)) {
            return m_at;
        }
        size_t at;
        if (m_known && from < m_from) {
            // Only occurrences that begin in [from, m_from) can come before the remembered answer.
            at = FindBeginningBefore(m_text, m_needle, from, m_from);
            if (at == npos) {
                at = m_at;
            }
        } else {
            at = m_text.find(m_needle, from);
        }
        m_known = true;
        m_from = from;
        m_at = at;
        return at;
    }

private:
    std::string_view m_text;
    std::string_view m_needle;
    bool m_known = false;
    size_t m_from = 0;
    size_t m_at = npos;
};

struct MarkerFamily {
    std::string_view recordStart;
    std::string_view portal;
};

// The old `iscsiadm -m session -i` listing is read first, then the `-P3` tree.
constexpr MarkerFamily kInfoListing{"TargetName: ", "Network Portal: "};
constexpr MarkerFamily kP3Tree{"Target: ", "Persistent Portal: "};
constexpr std::string_view kDiskMarker = "Attached scsi disk ";
constexpr std::string_view kDiskEnd = "State:";

std::string CutBefore(std::string_view value, char c) {
    const size_t at = value.find(c);
    return std::string(at == npos ? value : value.substr(0, at));
}

}  // namespace

namespace kxiscsi {
namespace detail {

void ParseSessionReport(std::string_view text, std::vector<iSSCSISessionInfo>& records, LineSink* lines) {
    LineSink& log = lines != nullptr ? *lines : NoLines();
    log.Log(2, "Input to parse.");
    log.Log(2, "[");
    log.line(2, text);
    log.Log(2, "]");

    const MarkerFamily* family = &kInfoListing;
    RememberingFinder starts(text, family->recordStart);
    // Shared by both passes: a "State:" that is missing from X on stays missing.
    RememberingFinder diskEnds(text, kDiskEnd);
    RememberingFinder newlines(text, "\n");
    RememberingFinder closingBrackets(text, "]");
    size_t pos = 0;

    for (;;) {
        std::string iqn;
        std::string portal;

        const size_t start = starts.find(pos);
        if (start == npos) {
            if (family == &kP3Tree) {
                break;
            }
            family = &kP3Tree;
            starts = RememberingFinder(text, family->recordStart);
            pos = 0;
            continue;
        }
        const size_t valueAt = start + family->recordStart.size();
        const size_t lineEnd = newlines.find(valueAt);
        if (lineEnd == npos) {
            break;
        }
        const size_t next = starts.find(start + 1);
        const size_t sectionEnd = next == npos ? text.size() : next;

        iqn = std::string(text.substr(valueAt, lineEnd - valueAt));
        log.Log(0, "sTargetVolIQN = [%s].", iqn.c_str());
        if (iqn.find(' ') != std::string::npos) {
            iqn = CutBefore(iqn, ' ');
            log.Log(0, "sTargetVolIQN after removing invalid characters = [%s].", iqn.c_str());
        }

        // Each portal search starts past the previous section's portal and the next section
        // starts past this one's, so these two unbounded searches never cover the same text twice.
        const size_t portalMarker = text.find(family->portal, lineEnd + 1);
        if (portalMarker == npos) {
            break;
        }
        const size_t portalAt = portalMarker + family->portal.size();
        size_t colonFrom = portalAt;
        if (portalAt < text.size() && text[portalAt] == '[') {
            // A bracketed IPv6 address keeps its brackets and its inner colons; the port colon
            // after "]" ends it. A "[" without "]" on its line is read by the plain rule.
            const size_t close = closingBrackets.find(portalAt + 1);
            if (close != npos && close < newlines.find(portalAt)) {
                colonFrom = close + 1;
            }
        }
        const size_t colon = text.find(':', colonFrom);
        if (colon == npos) {
            break;
        }
        portal = std::string(text.substr(portalAt, colon - portalAt));
        log.Log(0, "sTargetPortal = [%s].", portal.c_str());
        pos = colon + 1;

        for (;;) {
            // Only a disk line that begins inside this section counts, so the search stops there.
            const size_t disk = FindBeginningBefore(text, kDiskMarker, pos, sectionEnd);
            if (disk == npos) {
                log.Log(0, "No new device found in target %s.", iqn.c_str());
                break;
            }
            pos = disk;
            log.Log(0, "Valid Device.");
            const size_t nameAt = disk + kDiskMarker.size();
            const size_t state = diskEnds.find(nameAt);
            if (state == npos) {
                break;
            }
            std::string name = CutBefore(text.substr(nameAt, state - nameAt), ' ');
            name = CutBefore(name, '\t');
            log.Log(0, "sDeviceName = [%s].", name.c_str());
            name = "/dev/" + name;
            log.Log(0, "'Fixed' sDeviceName = [%s].", name.c_str());
            records.push_back(iSSCSISessionInfo{name, portal, iqn});
            pos = state + 1;
        }
    }
}

}  // namespace detail
}  // namespace kxiscsi

bool ParseIscsiadmSessionInfoOutput(const std::string& report, std::vector<iSSCSISessionInfo>& records) {
    EvDebug context(nullptr);
    kxiscsi::detail::HostLogSink log(context, "ParseIscsiadmSessionInfoOutput");
    kxiscsi::detail::ParseSessionReport(report, records, &log);
    return true;
}
