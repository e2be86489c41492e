// One broken section costs only itself. The input drives a generator of session reports shaped
// as iscsiadm prints them (the -P3 tree of 2.0.87x or 2.1.x, or the old -i listing): a few
// targets, each with sessions through one or more portals and disks. Then one section is damaged:
// a line deleted, cut short, joined with the next, or given bytes of the input (no line break, and
// never at the start of a line, where a marker would begin: a made-up line is another matter,
// which the kernel check of the inventory answers); or all its portal lines removed.
//
// Checked: the whole clean report gives each section's records as that section alone does; the
// damaged report gives the records of every section before the damaged one, then whatever the
// damaged one gives, then the records of every section after it, unchanged and in order; and the
// parser agrees with the plain model on the damaged text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzHost.h"
#include "KxSessionReportParser.h"
#include "ReferenceParsers.h"

namespace {

// The input as a stream of choices; 0 once it runs out.
class Choices {
public:
    Choices(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    unsigned next(unsigned range) { return m_at < m_size ? m_data[m_at++] % range : 0; }
    std::string rest() {
        std::string bytes(reinterpret_cast<const char*>(m_data) + m_at, m_size - m_at);
        m_at = m_size;
        return bytes;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

using Lines = std::vector<std::string>;  // without their line breaks

const char* const kPortals[] = {"10.0.0.1", "10.0.0.2", "192.0.2.30", "[::1]", "[fe80::1%eth0]", "san.example"};

std::string DiskName(unsigned n) {
    std::string name = "sd";
    if (n >= 26) name += static_cast<char>('a' + n / 26 - 1);
    return name + static_cast<char>('a' + n % 26);
}

// One target of the -P3 tree: its line, then per session its portal lines (an empty line when
// the portal is the previous session's, as 2.1.x prints it) and its disks.
Lines TreeSection(Choices& c, unsigned target, unsigned& disk, bool flash) {
    Lines lines{"Target: iqn.2026-01.fuzz:t" + std::to_string(target) + (flash ? " (non-flash)" : "")};
    const unsigned sessions = 1 + c.next(3);
    std::string previous;
    for (unsigned s = 0; s < sessions; ++s) {
        const std::string portal = kPortals[c.next(6)];
        if (portal == previous) {
            lines.push_back("");
        } else {
            lines.push_back("\tCurrent Portal: " + portal + ":3260,1");
            lines.push_back("\tPersistent Portal: " + portal + ":3260,1");
        }
        previous = portal;
        lines.insert(lines.end(),
                     {"\t\t**********", "\t\tInterface:", "\t\tIface Name: default",
                      "\t\tSID: " + std::to_string(target * 4 + s), "\t\tiSCSI Connection State: LOGGED IN",
                      "\t\t\tTarget Reset Timeout: 30",
                      "\t\tAttached SCSI devices:", "\t\tHost Number: " + std::to_string(s + 1) + "\tState: running"});
        const unsigned disks = c.next(3);
        for (unsigned d = 0; d < disks; ++d) {
            lines.push_back("\t\tscsi" + std::to_string(s + 1) + " Channel 00 Id 0 Lun: " + std::to_string(d + 1));
            lines.push_back("\t\t\tAttached scsi disk " + DiskName(disk++) + "\t\tState: running");
        }
    }
    return lines;
}

// One session of the old -i listing: a section of its own.
Lines ListingSection(Choices& c, unsigned target, unsigned& disk) {
    std::string portal = kPortals[c.next(6)];
    // The listing printed IPv6 addresses bare.
    if (portal[0] == '[') portal = portal.substr(1, portal.size() - 2);
    Lines lines{"Session ID: " + std::to_string(target + 1) + " Connection ID: 0",
                "============================",
                "TargetName: iqn.2026-01.fuzz:t" + std::to_string(target / 2),
                "Portal Group Tag: 1",
                "Network Portal: " + portal + ":3260",
                "iSCSI Connection State: LOGGED IN",
                "",
                "Host Number: " + std::to_string(target + 2) + "\tState: running"};
    const unsigned disks = c.next(3);
    for (unsigned d = 0; d < disks; ++d)
        lines.push_back("Attached scsi disk " + DiskName(disk++) + "\t\tState: running");
    lines.push_back("");
    return lines;
}

std::string Join(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Where a line's text begins after its indentation.
size_t Body(const std::string& line) {
    const size_t at = line.find_first_not_of(" \t");
    return at == std::string::npos ? line.size() : at;
}

// Damages `section` (its first line, the target line, is kept as a target line).
void Damage(Choices& c, Lines& section, const std::string& marker) {
    const unsigned kind = c.next(5);
    const size_t line = 1 + c.next(static_cast<unsigned>(section.size() > 1 ? section.size() - 1 : 1));
    if (kind == 4) {
        Lines kept;
        for (const std::string& l : section) {
            if (l.find("Persistent Portal: ") == std::string::npos && l.find("Network Portal: ") == std::string::npos) {
                kept.push_back(l);
            }
        }
        section = kept;
        return;
    }
    if (kind == 3) {
        // Bytes into a line, after its first character of text; in the target line, after its
        // marker. No line break: a made-up line would be another section's worth of text.
        const size_t at = c.next(static_cast<unsigned>(section.size()));
        std::string& l = section[at];
        std::string bytes = c.rest();
        bytes.erase(std::remove(bytes.begin(), bytes.end(), '\n'), bytes.end());
        if (Body(l) == l.size()) {
            // A line with no text yet: the bytes must not begin one.
            l += "x" + bytes;
            return;
        }
        const size_t from = at == 0 ? Body(l) + marker.size() : Body(l) + 1;
        l.insert(from + c.next(static_cast<unsigned>(l.size() - from + 1)), bytes);
        return;
    }
    if (line >= section.size()) return;
    if (kind == 0) {
        section.erase(section.begin() + static_cast<std::ptrdiff_t>(line));
    } else if (kind == 1) {
        section[line].resize(c.next(static_cast<unsigned>(section[line].size() + 1)));
    } else if (line + 1 < section.size()) {
        section[line] += section[line + 1];
        section.erase(section.begin() + static_cast<std::ptrdiff_t>(line + 1));
    }
}

std::vector<iSSCSISessionInfo> Parse(const std::string& text) {
    std::vector<iSSCSISessionInfo> records;
    kxiscsi::detail::ParseSessionReport(text, records);
    return records;
}

void CheckSlice(const std::vector<iSSCSISessionInfo>& got, size_t from, const std::vector<iSSCSISessionInfo>& want,
                const char* what) {
    FUZZ_CHECK(from + want.size() <= got.size(), "%s: %zu records, expected at least %zu", what, got.size(),
               from + want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        FUZZ_CHECK(fuzzhost::Same(got[from + i], want[i]), "%s: record %zu is [%s], expected [%s]", what, from + i,
                   fuzzhost::Show(got[from + i]).c_str(), fuzzhost::Show(want[i]).c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Choices c(data, size);
    const unsigned shape = c.next(3);  // 2.1.x tree, 2.0.87x tree, old listing
    const std::string marker = shape == 2 ? "TargetName: " : "Target: ";
    const std::string header = shape == 2 ? "" : "iSCSI Transport Class version 2.0-870\nversion 2.1.8\n";
    const unsigned count = 1 + c.next(6);
    std::vector<Lines> sections;
    unsigned disk = 0;
    for (unsigned t = 0; t < count; ++t) {
        sections.push_back(shape == 2 ? ListingSection(c, t, disk) : TreeSection(c, t, disk, shape == 0));
    }
    // The listing's blocks begin two lines before their TargetName: line; a section of the parser
    // begins at it. Move those lines to the end of the section before.
    if (shape == 2) {
        for (size_t t = 0; t < sections.size(); ++t) {
            const Lines lead(sections[t].begin(), sections[t].begin() + 2);
            sections[t].erase(sections[t].begin(), sections[t].begin() + 2);
            if (t > 0) sections[t - 1].insert(sections[t - 1].end(), lead.begin(), lead.end());
        }
    }

    std::vector<std::vector<iSSCSISessionInfo>> alone;
    std::vector<iSSCSISessionInfo> expected;
    std::string clean = header;
    for (const Lines& s : sections) {
        alone.push_back(Parse(header + Join(s)));
        expected.insert(expected.end(), alone.back().begin(), alone.back().end());
        clean += Join(s);
    }
    fuzzhost::CheckSameRecords(Parse(clean), expected, "the clean report against its sections one by one");

    const size_t damaged = c.next(count);
    Damage(c, sections[damaged], marker);
    std::string text = header;
    for (const Lines& s : sections) text += Join(s);
    const std::vector<iSSCSISessionInfo> got = Parse(text);

    size_t before = 0;
    for (size_t t = 0; t < damaged; ++t) {
        CheckSlice(got, before, alone[t], "a section before the damaged one");
        before += alone[t].size();
    }
    size_t after = 0;
    for (size_t t = damaged + 1; t < sections.size(); ++t) after += alone[t].size();
    FUZZ_CHECK(before + after <= got.size(), "%zu records, fewer than the %zu of the undamaged sections", got.size(),
               before + after);
    size_t at = got.size() - after;
    for (size_t t = damaged + 1; t < sections.size(); ++t) {
        CheckSlice(got, at, alone[t], "a section after the damaged one");
        at += alone[t].size();
    }
    fuzzhost::CheckSameRecords(got, reference::ParseSessionReport(text).records,
                               "the damaged report against the model");
    return 0;
}
