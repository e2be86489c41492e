// What every fuzz target shares: a check that stops the run with a readable reason (libFuzzer
// saves the input that tripped it; the replay main names the file), and the small text tests
// the invariants are written with.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                                   \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n  ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                                  \
            std::fputc('\n', stderr);                                                           \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace fuzzcheck {

inline bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

inline bool Contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// What a "%s" of the value shows: a C string stops at its first NUL.
inline std::string AsCString(std::string_view s) {
    return std::string(s.substr(0, s.find('\0')));
}

// A value for a failure message: printable, and short enough to read.
inline std::string Shown(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 200)) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    if (s.size() > 200) out += "...";
    return out;
}

}  // namespace fuzzcheck
