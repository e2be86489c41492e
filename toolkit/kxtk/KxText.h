// Small texts: trimming, prefixes and suffixes, joining a list, and a value as one word of a
// command line. string_view in, string_view out wherever no new text is made.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kxtk {

// What trim() takes off when it is told nothing else.
inline constexpr std::string_view kBlanks = " \t\r\n";

// `text` without the characters of `chars` at its front, at its back, or at both ends.
//
//   trim("  a b\r\n")            == "a b"
//   trimBack("v1.2...", ".")     == "v1.2"
inline std::string_view trimFront(std::string_view text, std::string_view chars = kBlanks) {
    const std::size_t start = text.find_first_not_of(chars);
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}
inline std::string_view trimBack(std::string_view text, std::string_view chars = kBlanks) {
    const std::size_t end = text.find_last_not_of(chars);
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}
inline std::string_view trim(std::string_view text, std::string_view chars = kBlanks) {
    return trimBack(trimFront(text, chars), chars);
}

// Calls `each` with every line of `text`, without its line break; a last line without one
// counts, an empty text has none.
//
//   forEachLine("a\nb", f)  -> f("a"), f("b")
template <class Each>
void forEachLine(std::string_view text, Each each) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        each(text.substr(at, nl - at));
        at = nl + 1;
    }
}

inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
inline bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The items one after another with `separator` between each two (an empty item included), ""
// for none. Items are anything a std::string can be appended from.
//
//   join(std::vector<std::string>{"sda", "sdb"}, ", ") == "sda, sdb"
template <typename Items>
std::string join(const Items& items, std::string_view separator = " ") {
    std::string text;
    bool first = true;
    for (const auto& item : items) {
        if (!first) text += separator;
        text += item;
        first = false;
    }
    return text;
}

// A word that stands in a command line as it is: not empty, and made only of
// [A-Za-z0-9@%+=:,./_-], which neither our runner's splitter nor a POSIX shell changes.
inline bool isPlainWord(std::string_view word) {
    static constexpr std::string_view kPlain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
    return !word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos;
}

// A value as one word of a command line: a plain word (isPlainWord) as it is, so ordinary lines
// read as the tools' documentation prints them; any other value, the empty one included, in
// POSIX single quotes (' becomes '\''). One argument for our runner and for a shell alike.
//
//   quoteWord("192.0.2.10:3260") == "192.0.2.10:3260"
//   quoteWord("it's")            == "'it'\\''s'"
//   quoteWord("")                == "''"
inline std::string quoteWord(std::string_view value) {
    if (isPlainWord(value)) return std::string(value);
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    for (char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// What stands for a secret wherever a text would have shown it.
inline constexpr std::string_view kMask = "********";

// `text` with every occurrence of each secret, as given and as a command line holds it
// (quoteWord), replaced by kMask; longer forms first, so that a secret inside another leaves no
// tail. An empty secret hides nothing, and its quoted form '' is ordinary text.
//
//   masked("--value='a b' a b", {"a b"}) == "--value=******** ********"
inline std::string masked(std::string_view text, const std::vector<std::string_view>& secrets) {
    std::vector<std::string> forms;
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        std::string quoted = quoteWord(secret);
        if (quoted != secret) forms.push_back(std::move(quoted));
        forms.emplace_back(secret);
    }
    std::stable_sort(forms.begin(), forms.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string out(text);
    for (const std::string& form : forms) {
        for (std::size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + kMask.size())) {
            out.replace(at, form.size(), kMask);
        }
    }
    return out;
}

// `text` as a terminal is to show it: each control character (below a blank, and DEL) spelled
// out, so that text from a tool or from sysfs (a target's name, a session's state) can neither
// move the cursor, clear the screen nor set a window's title. A NUL is "\0" (as a tool's failure
// line shows it), a tab "\t", a line break "\n", a carriage return "\r", any other "\xHH";
// the characters of `keep` stay as they are, and so do bytes from 0x80 on (UTF-8 names).
//
//   shownText("FAILED\x1b[2J")           == "FAILED\\x1b[2J"
//   shownText("a\n    b", "\n")          == "a\n    b"
inline std::string shownText(std::string_view text, std::string_view keep = {}) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7f) || keep.find(c) != std::string_view::npos) {
            shown += c;
            continue;
        }
        switch (c) {
        case '\0':
            shown += "\\0";
            break;
        case '\t':
            shown += "\\t";
            break;
        case '\n':
            shown += "\\n";
            break;
        case '\r':
            shown += "\\r";
            break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xf];
        }
        }
    }
    return shown;
}

// How many edits make `a` into `b`: a character inserted, deleted or replaced, or two neighbours
// swapped, each one edit ("stauts" is 1 from "status", "comand_timeout" 1 from
// "command_timeout").
inline std::size_t editDistance(std::string_view a, std::string_view b) {
    // Three rows of the table suffice: a swap looks two rows back.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t replace = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, replace});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        before.swap(last);
        last.swap(row);
    }
    return last[b.size()];
}

// The one of `candidates` nearest `word`, where it is at most `most` edits away (editDistance; the
// first of those equally near); empty where none is.
//
//   nearestWord("stauts", {"status", "target"}, 2) == "status"
template <typename Candidates>
std::string nearestWord(std::string_view word, const Candidates& candidates, std::size_t most) {
    std::string nearest;
    std::size_t best = most + 1;
    for (const auto& candidate : candidates) {
        const std::size_t distance = editDistance(word, candidate);
        if (distance < best) {
            best = distance;
            nearest = std::string(candidate);
        }
    }
    return nearest;
}

}  // namespace kxtk
