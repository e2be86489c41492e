#include "Floors.h"

#include <cstring>

namespace floors {

namespace {

constexpr size_t npos = std::string_view::npos;

// memchr for the marker's first byte, then memcmp: on report text, where a marker's first byte
// is rare, this beats glibc's memmem (two-way) several times over, so the floor stays a floor.
size_t Find(std::string_view text, std::string_view marker, size_t from) {
    const char* p = text.data() + from;
    const char* const last = text.data() + text.size() - marker.size();
    if (from + marker.size() > text.size()) return npos;
    while (p <= last) {
        p = static_cast<const char*>(std::memchr(p, marker[0], static_cast<size_t>(last - p) + 1));
        if (p == nullptr) return npos;
        if (std::memcmp(p + 1, marker.data() + 1, marker.size() - 1) == 0) {
            return static_cast<size_t>(p - text.data());
        }
        ++p;
    }
    return npos;
}

size_t FindChar(std::string_view text, char c, size_t from) {
    if (from >= text.size()) return npos;
    const void* at = std::memchr(text.data() + from, c, text.size() - from);
    return at ? static_cast<size_t>(static_cast<const char*>(at) - text.data()) : npos;
}

bool AtLineStart(std::string_view text, size_t at) {
    while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
    return at == 0 || text[at - 1] == '\n';
}

// The next occurrence of one marker at or after a position (at a line start, after indentation,
// when `lineStart`); positions asked for never go back.
class Next {
public:
    Next(std::string_view text, std::string_view marker, bool lineStart = false)
        : m_text(text), m_marker(marker), m_lineStart(lineStart) {}
    size_t at(size_t from) {
        if (!m_known || (m_at != npos && from > m_at)) {
            m_at = Find(m_text, m_marker, from);
            while (m_lineStart && m_at != npos && !AtLineStart(m_text, m_at)) m_at = Find(m_text, m_marker, m_at + 1);
            m_known = true;
        }
        return m_at;
    }

private:
    std::string_view m_text;
    std::string_view m_marker;
    bool m_lineStart;
    bool m_known = false;
    size_t m_at = npos;
};

// The walk of one family: sections from target line to target line, the first portal line of a
// section, then its disk lines (each with "State:" on its line) and the portal lines between them.
size_t SessionFamily(std::string_view text, std::string_view start, std::string_view portal) {
    Next starts(text, start, true);
    Next portals(text, portal, true);
    Next disks(text, "Attached scsi disk ", true);
    Next states(text, "State:");
    Next newlines(text, "\n");
    auto lineEnd = [&](size_t at) {
        const size_t e = newlines.at(at);
        return e == npos ? text.size() : e;
    };
    // A portal line holds an address when a colon follows the marker on its line.
    auto readable = [&](size_t at, size_t end) {
        const size_t c = FindChar(text, ':', at + portal.size());
        return c != npos && c < end;
    };
    size_t records = 0;
    size_t pos = 0;
    for (;;) {
        const size_t s = starts.at(pos);
        if (s == npos) break;
        const size_t e = newlines.at(s + start.size());
        if (e == npos) break;
        const size_t next = starts.at(e + 1);
        const size_t end = next == npos ? text.size() : next;
        pos = end;
        const size_t m = portals.at(e + 1);
        if (m == npos || m >= end) continue;
        size_t p = lineEnd(m);
        bool known = readable(m, p);
        for (;;) {
            const size_t d = disks.at(p);
            if (d == npos || d >= end) break;
            for (size_t q = portals.at(p); q < d; q = portals.at(p)) {
                p = lineEnd(q);
                known = readable(q, p);
            }
            p = lineEnd(d);
            const size_t st = states.at(d + 19);
            if (known && st != npos && st < p) ++records;
        }
    }
    return records;
}

}  // namespace

size_t SessionReportRecords(std::string_view text) {
    return SessionFamily(text, "TargetName: ", "Network Portal: ") +
           SessionFamily(text, "Target: ", "Persistent Portal: ");
}

size_t MpioRecords(std::string_view text) {
    size_t records = 0;
    size_t pos = 0;
    auto lineAfter = [&text](size_t at) {
        const size_t e = FindChar(text, '\n', at);
        return e == npos ? text.size() : e + 1;
    };
    for (;;) {
        const size_t v = Find(text, "Volume: ", pos);
        if (v == npos) break;
        pos = lineAfter(v + 8);
        const size_t t = Find(text, "Target name: ", pos);
        if (t == npos) break;
        pos = lineAfter(t + 13);
        const size_t d = Find(text, "Device to mount: ", pos);
        if (d == npos) break;
        pos = lineAfter(d + 17);
        ++records;
    }
    return records;
}

}  // namespace floors
