// The command-line splitter of the runner: POSIX quoting, quote removal only. The plug-in's unit
// tests link it through the test double to see how our runner reads a line.
#include "kxplatform/KxCommandLine.h"

#include <string>
#include <string_view>
#include <vector>

namespace kxplatform {

bool splitCommandLine(std::string_view line, std::vector<std::string>& argv, std::string* error) {
    auto fail = [error](const char* why) {
        if (error) *error = why;
        return false;
    };
    static const char kNul[] = "NUL character in the command line";

    argv.clear();
    std::string word;
    bool inWord = false;  // a quoted empty text is a word too, so emptiness cannot tell
    const size_t n = line.size();
    size_t i = 0;
    while (i < n) {
        const char c = line[i];
        if (c == '\0') return fail(kNul);
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) {
                argv.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) return fail("backslash at the end of the command line");
            const char next = line[i + 1];
            if (next == '\0') return fail(kNul);
            if (next != '\n') {  // backslash-newline joins lines and leaves nothing behind
                word += next;
                inWord = true;
            }
            i += 2;
        } else if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) return fail("unterminated single quote");
            const std::string_view body = line.substr(i + 1, end - i - 1);
            if (body.find('\0') != std::string_view::npos) return fail(kNul);
            word.append(body);
            inWord = true;
            i = end + 1;
        } else if (c == '"') {
            inWord = true;
            ++i;
            for (;;) {
                if (i >= n) return fail("unterminated double quote");
                const char d = line[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                if (d == '\0') return fail(kNul);
                if (d == '\\' && i + 1 < n) {
                    const char e = line[i + 1];
                    if (e == '"' || e == '\\' || e == '$' || e == '`') {
                        word += e;
                        i += 2;
                        continue;
                    }
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word += d;
                ++i;
            }
        } else {
            word += c;
            inWord = true;
            ++i;
        }
    }
    if (inWord) argv.push_back(std::move(word));
    return true;
}

}  // namespace kxplatform
