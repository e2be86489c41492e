#include "KxRunRecord.h"

namespace kxiscsi {
namespace detail {

namespace {
// Per thread: an operation and the run it made happen on the caller's thread.
thread_local ToolRunRecord t_last;
}  // namespace

void RememberRun(const std::string& shown, int result, const std::string& err) {
    t_last.valid = true;
    t_last.shown = shown;
    t_last.result = result;
    t_last.err = err;
}

const ToolRunRecord& LastRun() {
    return t_last;
}

void ForgetLastRun() {
    t_last = ToolRunRecord();
}

}  // namespace detail
}  // namespace kxiscsi
