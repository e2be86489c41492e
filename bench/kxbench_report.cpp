// Prints a generated session report, for the whole-command benchmark: installed over
// /sbin/iscsiadm in a private mount namespace, it answers any arguments with the report.
//   kxbench_report            (KXBENCH_TARGETS targets, default 1000)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ReportGen.h"

int main() {
    const char* n = std::getenv("KXBENCH_TARGETS");
    const std::string text = reportgen::SessionReport(n ? std::strtoull(n, nullptr, 10) : 1000, 1);
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
