// Runs a program and captures its stdout and stderr the bare way (BareCapture.h), discarding
// them: the baseline of scripts/bench-command.sh for "the tool, with its output read".
//   kxbench_capture /ABSOLUTE/PROGRAM [ARG...]
#include <string>
#include <vector>

#include "BareCapture.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string out;
    std::string err;
    return barecapture::Run(std::vector<std::string>(argv + 1, argv + argc), out, err) ? 0 : 1;
}
