// The iscsiadm session report parser: how the text of the report becomes one record per attached
// disk. The pure core runs over a string_view with an optional line sink; the exported
// ParseIscsiadmSessionInfoOutput is the core with the host log.
//
// The parser reads two shapes of report. The old `iscsiadm -m session -i` listing prints one block
// per session ("TargetName: ", "Network Portal: "); the `-P3` tree prints a "Target: " line, then
// per session a "Persistent Portal: " line (or an empty line when the session's portal is the one
// before it) and the session's disks. The old shape is tried first: only when it has no (further)
// section is the whole text read again for the tree shape.
//
// Markers count only at the start of a line, after indentation, where iscsiadm prints them: the
// same words inside a value (a target's name may hold anything the remote end chose) are text.
// Every search is bounded by its section or its line, or remembers its last answer, so the work
// stays linear in the text, also on a report of a million targets without disks.
#include "KxSessionReportParser.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <kxplatform/EvDebug.h>

#include "KxPortal.h"
#include "kxiscsi/KxISCSIRedHat5.h"
#include "kxtk/KxNames.h"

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

// Whether the text at `at` begins a line, blanks and tabs before it aside.
bool AtLineStart(std::string_view text, size_t at) {
    while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) {
        --at;
    }
    return at == 0 || text[at - 1] == '\n';
}

// A substring search that remembers its last answer. The first occurrence of the needle at or
// after X is a property of the text alone, so a search that failed from X fails from every later
// offset, and one that found the needle at Y answers every search from X..Y. A search from before
// the remembered start only needs to look at occurrences that begin before it. Any sequence of
// calls therefore touches each character a bounded number of times per pass over the text. A
// finder made `atLineStart` passes over occurrences that do not begin a line; each of those is
// judged by the blanks before it, which begin with a non-blank, so that stays linear too.
class RememberingFinder {
public:
    RememberingFinder(std::string_view text, std::string_view needle, bool atLineStart = false)
        : m_text(text), m_needle(needle), m_atLineStart(atLineStart) {}

    size_t find(size_t from) {
        if (m_known && from >= m_from && (m_at == npos || from <= m_at)) {
            return m_at;
        }
        size_t at;
        if (m_known && from < m_from) {
            // Only occurrences that begin in [from, m_from) can come before the remembered answer.
            at = findIn(from, m_from);
            if (at == npos) {
                at = m_at;
            }
        } else {
            at = findIn(from, npos);
        }
        m_known = true;
        m_from = from;
        m_at = at;
        return at;
    }

private:
    size_t findIn(size_t from, size_t limit) const {
        for (;;) {
            const size_t at =
                limit == npos ? m_text.find(m_needle, from) : FindBeginningBefore(m_text, m_needle, from, limit);
            if (at == npos || !m_atLineStart || AtLineStart(m_text, at)) {
                return at;
            }
            from = at + 1;
        }
    }

    std::string_view m_text;
    std::string_view m_needle;
    bool m_atLineStart;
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

std::string_view CutBefore(std::string_view value, char c) {
    return value.substr(0, value.find(c));
}

// One pass of the walk over the sections of one marker family.
class Walk {
public:
    Walk(std::string_view text, std::vector<iSSCSISessionInfo>& records, const std::string* only, std::size_t& found,
         kxiscsi::detail::LineSink& log, RememberingFinder& newlines, RememberingFinder& disks,
         RememberingFinder& diskEnds)
        : m_text(text),
          m_records(records),
          m_only(only),
          m_found(found),
          m_log(log),
          m_newlines(newlines),
          m_disks(disks),
          m_diskEnds(diskEnds) {}

    void run(const MarkerFamily& family) {
        RememberingFinder starts(m_text, family.recordStart, true);
        RememberingFinder portals(m_text, family.portal, true);
        size_t pos = 0;
        for (;;) {
            const size_t start = starts.find(pos);
            if (start == npos) {
                return;
            }
            const size_t valueAt = start + family.recordStart.size();
            const size_t lineEnd = m_newlines.find(valueAt);
            // A target line without a line break is the text's last line: nothing follows it.
            if (lineEnd == npos) {
                return;
            }
            const size_t next = starts.find(lineEnd + 1);
            const size_t sectionEnd = next == npos ? m_text.size() : next;
            section(family, portals, valueAt, lineEnd, sectionEnd);
            pos = sectionEnd;
        }
    }

private:
    void section(const MarkerFamily& family, RememberingFinder& portals, size_t valueAt, size_t lineEnd,
                 size_t sectionEnd) {
        std::string iqn(m_text.substr(valueAt, lineEnd - valueAt));
        m_log.Log(0, "sTargetVolIQN = [%s].", iqn.c_str());
        if (iqn.find(' ') != std::string::npos) {
            iqn = std::string(CutBefore(iqn, ' '));
            m_log.Log(0, "sTargetVolIQN after removing invalid characters = [%s].", iqn.c_str());
        }

        // Only the section's own portal lines count: a section without one borrows no other's.
        size_t pos = lineEnd + 1;
        const size_t first = portals.find(pos);
        if (first == npos || first >= sectionEnd) {
            m_log.Log(0, "No portal found in target %s.", iqn.c_str());
            return;
        }
        std::optional<std::string> portal = portalLine(family, first, pos);
        for (;;) {
            const size_t disk = m_disks.find(pos);
            if (disk == npos || disk >= sectionEnd) {
                m_log.Log(0, "No new device found in target %s.", iqn.c_str());
                return;
            }
            // The disk belongs to the session of the last portal line before it.
            for (size_t at = portals.find(pos); at < disk; at = portals.find(pos)) {
                portal = portalLine(family, at, pos);
            }
            diskLine(disk, portal, iqn, pos);
        }
    }

    size_t endOfLine(size_t at) {
        const size_t end = m_newlines.find(at);
        return end == npos ? m_text.size() : end;
    }

    // Reads the portal line at `at` and moves `pos` to its end.
    std::optional<std::string> portalLine(const MarkerFamily& family, size_t at, size_t& pos) {
        const size_t fieldAt = at + family.portal.size();
        pos = endOfLine(at);
        const std::string_view field = m_text.substr(fieldAt, pos - fieldAt);
        std::optional<std::string> portal = kxiscsi::detail::PortalAddress(field);
        if (portal) {
            m_log.Log(0, "sTargetPortal = [%s].", portal->c_str());
        } else if (m_log.enabled(0)) {
            m_log.Log(0, "No portal address in [%.*s].", kxiscsi::detail::PrintfLength(field), field.data());
        }
        return portal;
    }

    // Reads the disk line at `at` into a record when it names a disk and a portal is known, and
    // moves `pos` to its end.
    void diskLine(size_t at, const std::optional<std::string>& portal, const std::string& iqn, size_t& pos) {
        const size_t nameAt = at + kDiskMarker.size();
        pos = endOfLine(at);
        const size_t state = m_diskEnds.find(nameAt);
        std::string_view name;
        if (state != npos && state < pos) {
            name = CutBefore(CutBefore(m_text.substr(nameAt, state - nameAt), ' '), '\t');
        }
        if (!kxtk::isBlockDeviceName(name)) {
            if (m_log.enabled(0)) {
                const std::string_view rest = m_text.substr(nameAt, pos - nameAt);
                m_log.Log(0, "No block device name in disk line [%.*s].", kxiscsi::detail::PrintfLength(rest),
                          rest.data());
            }
            return;
        }
        std::string device(name);
        if (!portal) {
            m_log.Log(0, "No portal for device [%s].", device.c_str());
            return;
        }
        m_log.Log(0, "Valid Device.");
        m_log.Log(0, "sDeviceName = [%s].", device.c_str());
        device = "/dev/" + device;
        m_log.Log(0, "'Fixed' sDeviceName = [%s].", device.c_str());
        ++m_found;
        if (m_only == nullptr || *m_only == iqn) m_records.push_back(iSSCSISessionInfo{device, *portal, iqn});
    }

    std::string_view m_text;
    std::vector<iSSCSISessionInfo>& m_records;
    const std::string* m_only;
    std::size_t& m_found;
    kxiscsi::detail::LineSink& m_log;
    RememberingFinder& m_newlines;
    RememberingFinder& m_disks;
    RememberingFinder& m_diskEnds;
};

}  // namespace

namespace kxiscsi {
namespace detail {

void ParseSessionReport(std::string_view text, std::vector<iSSCSISessionInfo>& records, LineSink* lines,
                        const std::string* only, std::size_t* found) {
    LineSink& log = lines != nullptr ? *lines : NoLines();
    log.Log(2, "Input to parse.");
    log.Log(2, "[");
    log.line(2, text);
    log.Log(2, "]");

    // Shared by both passes: what one pass found stays true for the other.
    RememberingFinder newlines(text, "\n");
    RememberingFinder disks(text, kDiskMarker, true);
    RememberingFinder diskEnds(text, kDiskEnd);
    std::size_t count = 0;
    Walk walk(text, records, only, count, log, newlines, disks, diskEnds);
    walk.run(kInfoListing);
    walk.run(kP3Tree);
    if (found != nullptr) *found = count;
}

std::string_view TargetNameAsReported(std::string_view name) {
    return CutBefore(CutBefore(name, '\n'), ' ');
}

}  // namespace detail
}  // namespace kxiscsi

bool ParseIscsiadmSessionInfoOutput(const std::string& report, std::vector<iSSCSISessionInfo>& records) {
    EvDebug context(nullptr);
    kxiscsi::detail::HostLogSink log(context, "ParseIscsiadmSessionInfoOutput");
    kxiscsi::detail::ParseSessionReport(report, records, &log);
    return true;
}
