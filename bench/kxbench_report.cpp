// Prints a generated session report, for the whole-command benchmark: installed over
// /sbin/iscsiadm in a private mount namespace, it answers any arguments with the report.
//   kxbench_report            (KXBENCH_TARGETS targets, default 1000, each through
//                              KXBENCH_PORTALS portals, default 1)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ReportGen.h"

namespace {
size_t FromEnvironment(const char* name, size_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}
}  // namespace

int main() {
    const std::string text =
        reportgen::SessionReport(FromEnvironment("KXBENCH_TARGETS", 1000), 1, FromEnvironment("KXBENCH_PORTALS", 1));
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
