// The plug-in's quoting (kxiscsi::detail::QuoteArg) against our runner's splitter
// (kxplatform::splitCommandLine): whatever a caller value holds, it reaches the tool as exactly
// one argument, unchanged.
//
// Properties, for the input V:
//   - "/bin/x " + QuoteArg(V) splits into exactly {"/bin/x", V}; when V holds a NUL byte, which no
//     argument can carry, the split is refused instead of passing a shortened value on;
//   - with the first byte as a separator, the rest cut into values v1..vn: "/bin/x" followed by
//     " " + QuoteArg(vi) for each splits into {"/bin/x", v1, ..., vn};
//   - V itself as a command line: the split is deterministic, holds no NUL, and quoting its words
//     and splitting again gives the same words;
//   - a value made only of [A-Za-z0-9@%+=:,./_-] is left as it is, so ordinary lines read plainly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <kxplatform/KxCommandLine.h>

#include "FuzzCheck.h"
#include "KxQuote.h"

namespace {

using fuzzcheck::Shown;
using kxiscsi::detail::QuoteArg;

constexpr std::string_view kProgram = "/bin/x";

bool HasNul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

bool Plain(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

std::string LineOf(const std::vector<std::string>& values) {
    std::string line(kProgram);
    for (const std::string& v : values) {
        line += ' ';
        line += QuoteArg(v);
    }
    return line;
}

void CheckRoundTrip(const std::vector<std::string>& values, const char* what) {
    const std::string line = LineOf(values);
    std::vector<std::string> argv;
    std::string error;
    bool anyNul = false;
    for (const std::string& v : values) anyNul = anyNul || HasNul(v);
    const bool ok = kxplatform::splitCommandLine(line, argv, &error);
    if (anyNul) {
        FUZZ_CHECK(!ok && !error.empty(), "%s: a value with a NUL byte was not refused", what);
        return;
    }
    FUZZ_CHECK(ok, "%s: the line [%s] was refused: %s", what, Shown(line).c_str(), error.c_str());
    FUZZ_CHECK(argv.size() == values.size() + 1, "%s: [%s] split into %zu words, expected %zu", what,
               Shown(line).c_str(), argv.size(), values.size() + 1);
    FUZZ_CHECK(argv[0] == kProgram, "%s: program [%s]", what, Shown(argv[0]).c_str());
    for (size_t i = 0; i < values.size(); ++i) {
        FUZZ_CHECK(argv[i + 1] == values[i], "%s: value [%s] came back as [%s] from [%s]", what,
                   Shown(values[i]).c_str(), Shown(argv[i + 1]).c_str(), Shown(line).c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string v(reinterpret_cast<const char*>(data), size);

    const std::string quoted = QuoteArg(v);
    FUZZ_CHECK(!Plain(v) || quoted == v, "the plain value [%s] was quoted as [%s]", Shown(v).c_str(),
               Shown(quoted).c_str());
    CheckRoundTrip({v}, "one value");

    if (size > 0) {
        std::vector<std::string> values;
        const char sep = v[0];
        size_t from = 1;
        for (;;) {
            const size_t at = v.find(sep, from);
            values.push_back(v.substr(from, at == std::string::npos ? std::string::npos : at - from));
            if (at == std::string::npos) break;
            from = at + 1;
        }
        CheckRoundTrip(values, "several values");
    }

    std::vector<std::string> words;
    std::vector<std::string> wordsAgain;
    const bool ok = kxplatform::splitCommandLine(v, words, nullptr);
    FUZZ_CHECK(ok == kxplatform::splitCommandLine(v, wordsAgain, nullptr) && (!ok || words == wordsAgain),
               "two splits of [%s] differ", Shown(v).c_str());
    if (ok) {
        for (const std::string& w : words) {
            FUZZ_CHECK(!HasNul(w), "the word [%s] of [%s] holds a NUL byte", Shown(w).c_str(), Shown(v).c_str());
        }
        std::string line;
        for (const std::string& w : words) line += (line.empty() ? "" : " ") + QuoteArg(w);
        std::vector<std::string> requoted;
        FUZZ_CHECK(kxplatform::splitCommandLine(line, requoted, nullptr) && requoted == words,
                   "the words of [%s], quoted again as [%s], do not split back into themselves", Shown(v).c_str(),
                   Shown(line).c_str());
    }
    return 0;
}
