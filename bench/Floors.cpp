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

// The next occurrence of one marker at or after a position; positions asked for never go back.
class Next {
public:
    Next(std::string_view text, std::string_view marker) : m_text(text), m_marker(marker) {}
    size_t at(size_t from) {
        if (!m_known || (m_at != npos && from > m_at)) {
            m_at = Find(m_text, m_marker, from);
            m_known = true;
        }
        return m_at;
    }

private:
    std::string_view m_text;
    std::string_view m_marker;
    bool m_known = false;
    size_t m_at = npos;
};

size_t SessionFamily(std::string_view text, std::string_view start, std::string_view portal) {
    Next starts(text, start);
    Next portals(text, portal);
    Next disks(text, "Attached scsi disk ");
    Next states(text, "State:");
    size_t records = 0;
    size_t pos = 0;
    for (;;) {
        const size_t s = starts.at(pos);
        if (s == npos) break;
        const size_t e = FindChar(text, '\n', s + start.size());
        if (e == npos) break;
        const size_t next = starts.at(s + 1);
        const size_t end = next == npos ? text.size() : next;
        const size_t m = portals.at(e + 1);
        if (m == npos) break;
        const size_t c = FindChar(text, ':', m + portal.size());
        if (c == npos) break;
        pos = c + 1;
        for (;;) {
            const size_t d = disks.at(pos);
            if (d == npos || d >= end) break;
            pos = d;
            const size_t st = states.at(d + 19);
            if (st == npos) break;
            ++records;
            pos = st + 1;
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
