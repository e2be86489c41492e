// The last tool run of this thread: what a caller of an operation needs to explain the failure
// that the operation reports only as 0 (iscsiadm's exit status and its error text).
#pragma once

#include <string>

namespace kxiscsi {
namespace detail {

struct ToolRunRecord {
    bool valid = false;  // false: no tool ran since ForgetLastRun
    std::string shown;   // the command line as the log shows it (never with a secret)
    int result = 0;      // the runner's result: the exit status, 128 + N for signal N, -1 not run
    std::string err;     // the tool's error text
};

// Called by RunTool after each run.
void RememberRun(const std::string& shown, int result, const std::string& err);
const ToolRunRecord& LastRun();
void ForgetLastRun();

}  // namespace detail
}  // namespace kxiscsi
