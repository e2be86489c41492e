// Runs a program and captures its stdout and stderr the bare way (BareCapture.h): the baselines of
// scripts/bench-command.sh for "the tool, with its output read".
//   kxbench_capture /ABSOLUTE/PROGRAM [ARG...]            both streams kept in strings
//   kxbench_capture --discard /ABSOLUTE/PROGRAM [ARG...]  read into one 64 KiB buffer and dropped:
//                                                         the least any reader of the tool does
#include <cstring>
#include <string>
#include <vector>

#include "BareCapture.h"

int main(int argc, char** argv) {
    const bool discard = argc > 1 && std::strcmp(argv[1], "--discard") == 0;
    const int first = discard ? 2 : 1;
    if (argc <= first) return 2;
    std::vector<std::string> args(argv + first, argv + argc);
    if (discard) return barecapture::RunInto(std::move(args), [](int, const char*, size_t) {}) ? 0 : 1;
    std::string out;
    std::string err;
    return barecapture::Run(std::move(args), out, err) ? 0 : 1;
}
