// Prints a generated report, for the whole-command benchmark: installed over /sbin/iscsiadm in a
// private mount namespace, it answers any arguments with the report.
//   kxbench_report            the session report: KXBENCH_TARGETS targets (default 1000), each
//                             through KXBENCH_PORTALS portals (default 1)
//   KXBENCH_REPORT=node       the node records of the same sessions instead
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ReportGen.h"

namespace {
size_t FromEnvironment(const char* name, size_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}
}  // namespace

int main() {
    const char* kind = std::getenv("KXBENCH_REPORT");
    const size_t targets = FromEnvironment("KXBENCH_TARGETS", 1000);
    const size_t portals = FromEnvironment("KXBENCH_PORTALS", 1);
    const std::string text = kind != nullptr && std::strcmp(kind, "node") == 0
                                 ? reportgen::NodeRecords(targets, portals)
                                 : reportgen::SessionReport(targets, 1, portals);
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
