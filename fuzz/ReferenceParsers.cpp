/*
 * Works out, by direct scanning, the records and log lines that a session report and an MPIO
 * report should yield. The session scan cuts the text into lines once, then goes over them
 * separately for each marker family, grouping them into target sections and passing portal fields
 * and disk names through the small helpers above it. The MPIO scan uses no line table, only one
 * search position that moves forward through the text. Log order is part of both results, so
 * moving a log call changes what is compared.
 */
#include "ReferenceParsers.h"

#include <cctype>

#include "FuzzCheck.h"

namespace reference {

namespace {

constexpr size_t npos = std::string::npos;

// Without `c` in the string, find gives npos and substr returns the whole string.
std::string CutBefore(const std::string& s, char c) {
    return s.substr(0, s.find(c));
}

// The report as lines: [begin, end) of each, and whether a line break ends it.
struct TextLine {
    size_t begin;
    size_t end;
    bool broken;
};

// The last line is the one without a break, so there is at least one line: "a\n" gives "a"
// (broken) and an empty unbroken line at the end of the text.
std::vector<TextLine> SplitLines(const std::string& t) {
    std::vector<TextLine> lines;
    size_t begin = 0;
    for (;;) {
        const size_t end = t.find('\n', begin);
        if (end == npos) {
            lines.push_back({begin, t.size(), false});
            return lines;
        }
        lines.push_back({begin, end, true});
        begin = end + 1;
    }
}

// Slashes and blanks are refused, as are "." and "..", so "/dev/" + name names an entry directly
// in /dev. The cast is needed because isalnum is undefined for negative char values.
bool PlainKernelName(const std::string& name) {
    if (name.empty() || name.size() > 31 || name == "." || name == "..") return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

// "ADDRESS:PORT,TPGT" or "[ADDRESS]:PORT,TPGT": the address, bracketed when it is a bare IPv6 one.
bool ReadPortal(std::string field, std::string& portal) {
    field = CutBefore(field, ',');
    if (!field.empty() && field[0] == '[') {
        const size_t close = field.find(']');
        // Refuses a missing or empty pair of brackets, and one not followed directly by a colon.
        // On every failure `portal` keeps its old value.
        if (close == npos || close < 2 || close + 1 >= field.size() || field[close + 1] != ':') return false;
        portal = field.substr(0, close + 1);
        return true;
    }
    // The last colon is the port's, so "fe80::1:3260,1" gives "fe80::1", which then becomes
    // "[fe80::1]".
    const size_t colon = field.rfind(':');
    if (colon == npos || colon == 0) return false;
    portal = field.substr(0, colon);
    if (portal.find('.') == npos && portal.find(':') != npos) portal = "[" + portal + "]";
    return true;
}

}  // namespace

SessionReport ParseSessionReport(const std::string& t) {
    using fuzzcheck::AsCString;
    SessionReport r;
    auto log = [&r](int level, std::string text) { r.log.push_back({level, std::move(text)}); };
    log(2, "Input to parse.");
    log(2, "[");
    log(2, AsCString(t));
    log(2, "]");

    const std::vector<TextLine> lines = SplitLines(t);
    // Where a line's text begins after its indentation, and whether a marker begins it there.
    auto body = [&](const TextLine& l) {
        size_t b = l.begin;
        while (b < l.end && (t[b] == ' ' || t[b] == '\t')) ++b;
        return b;
    };
    // body() may equal the text's size on an empty last line, which compare still accepts. The
    // markers hold no line break, so a match stays inside its line.
    auto begins = [&](const TextLine& l, const std::string& marker) {
        return t.compare(body(l), marker.size(), marker) == 0 && body(l) + marker.size() <= t.size();
    };

    const std::string starts[2] = {"TargetName: ", "Target: "};
    const std::string portals[2] = {"Network Portal: ", "Persistent Portal: "};
    const std::string disk = "Attached scsi disk ";
    for (int family = 0; family < 2; ++family) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!begins(lines[i], starts[family])) continue;
            // A target marker on the unbroken last line opens no section and logs nothing.
            if (!lines[i].broken) break;
            // Only a target line of the same family ends the section.
            size_t next = i + 1;
            while (next < lines.size() && !begins(lines[next], starts[family])) ++next;

            const size_t v = body(lines[i]) + starts[family].size();
            std::string iqn = t.substr(v, lines[i].end - v);
            log(0, "sTargetVolIQN = [" + AsCString(iqn) + "].");
            if (iqn.find(' ') != npos) {
                iqn = CutBefore(iqn, ' ');
                log(0, "sTargetVolIQN after removing invalid characters = [" + AsCString(iqn) + "].");
            }

            // Disk lines before the section's first portal line are passed over without a log
            // line.
            size_t first = i + 1;
            while (first < next && !begins(lines[first], portals[family])) ++first;
            if (first == next) {
                log(0, "No portal found in target " + AsCString(iqn) + ".");
                // The loop's own increment then lands on `next`, the following target line.
                i = next - 1;
                continue;
            }
            // Portal lines after the section's last disk line are never reached.
            size_t last = first;
            for (size_t l = first + 1; l < next; ++l) {
                if (begins(lines[l], disk)) last = l;
            }
            bool known = false;
            std::string portal;
            for (size_t l = first; l <= last; ++l) {
                const TextLine& line = lines[l];
                if (begins(line, portals[family])) {
                    const size_t a = body(line) + portals[family].size();
                    const std::string field = t.substr(a, line.end - a);
                    // An unreadable portal line clears `known`, so later disks are not filed under
                    // the previous portal, whose text is still in `portal`.
                    known = ReadPortal(field, portal);
                    log(0, known ? "sTargetPortal = [" + AsCString(portal) + "]."
                                 : "No portal address in [" + AsCString(field) + "].");
                } else if (begins(line, disk)) {
                    const size_t a = body(line) + disk.size();
                    // The search can run on into later lines, hence the check against line.end.
                    // "sdb\t\tState: running" gives "sdb"; without "State:" on the line the name
                    // stays empty and is refused below.
                    const size_t st = t.find("State:", a);
                    std::string name;
                    if (st != npos && st < line.end) name = CutBefore(CutBefore(t.substr(a, st - a), ' '), '\t');
                    if (!PlainKernelName(name)) {
                        log(0, "No block device name in disk line [" + AsCString(t.substr(a, line.end - a)) + "].");
                    } else if (!known) {
                        log(0, "No portal for device [" + name + "].");
                    } else {
                        log(0, "Valid Device.");
                        log(0, "sDeviceName = [" + name + "].");
                        log(0, "'Fixed' sDeviceName = [/dev/" + name + "].");
                        r.records.push_back({"/dev/" + name, portal, iqn});
                    }
                }
            }
            // Logged at the end of each section that has a portal line, even when it added
            // records.
            log(0, "No new device found in target " + AsCString(iqn) + ".");
            i = next - 1;
        }
    }
    return r;
}

MpioReport ParseMpioReport(const std::string& t, const MpioMarkers& markers, bool configured) {
    using fuzzcheck::AsCString;
    MpioReport r;
    auto log = [&r](int level, std::string text) { r.log.push_back({level, std::move(text)}); };
    if (configured) {
        log(0, "Volume Reg Key[" + markers.volume + "]");
        log(0, "TargetIQN Key[" + markers.target + "]");
        log(0, "Device to mount Key[" + markers.device + "]");
    } else {
        log(0, "Reg Keys not set. Using default values...");
    }
    if (t.empty()) {
        log(-1, "Invalid parameters.");
        return r;
    }
    // From here the result stays true, even if no complete record is found.
    r.result = true;
    log(2, "Input to parse[" + AsCString(t) + "]");

    size_t p = 0;
    // The value after a marker runs to the end of its line; the next search starts on the next line.
    auto cut = [&t, &p](size_t from) {
        const size_t e = t.find('\n', from);
        const std::string value = t.substr(from, e == npos ? npos : e - from);
        p = e == npos ? t.size() : e + 1;
        return value;
    };
    // Ends only through a failed search, which drops the partly filled record. Markers may stand
    // anywhere in a line, and a volume line met while looking for a target is skipped: volumes a
    // and b followed by one target and one device give a single record, for a.
    for (;;) {
        const size_t v = t.find(markers.volume, p);
        if (v == npos) {
            log(-1, "Unable to parse the input or end of input string. Volume string not found!");
            break;
        }
        DellMPIOSessionInfo rec;
        rec.sVolumeName = cut(v + markers.volume.size());
        log(0, "Volume Name [" + AsCString(rec.sVolumeName) + "]");
        const size_t g = t.find(markers.target, p);
        if (g == npos) {
            log(-1, "Unable to parse the input. Target string not found!");
            break;
        }
        rec.sTargetIQN = cut(g + markers.target.size());
        log(0, "TargetIQN [" + AsCString(rec.sTargetIQN) + "]");
        const size_t d = t.find(markers.device, p);
        if (d == npos) {
            log(-1, "Unable to parse the input. Device to mount string not found!");
            break;
        }
        rec.sMPIODevice = cut(d + markers.device.size());
        log(0, "Dell MPIO Device [" + AsCString(rec.sMPIODevice) + "]");
        r.records.push_back(std::move(rec));
    }
    return r;
}

}  // namespace reference
