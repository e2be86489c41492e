// How the node work and the volume functions say why they failed (KxVolumeError).
#pragma once

#include <string>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxProcess.h>

#include "KxLineSink.h"

namespace kxiscsi {
namespace detail {

KxVolumeError Failure(std::string message, std::string hint = {});
// A tool that is not installed: its path, and the package that brings it where one does.
KxVolumeError ToolMissing(const char* path);
// A run of iscsiadm that exited with `result`: the message, then the exit status explained.
KxVolumeError IscsiadmFailure(std::string message, int result, const std::string& err);
// A run of another tool (dmsetup, multipath): the message with the tool's first line of error.
KxVolumeError ToolFailure(std::string message, int result, const std::string& err, std::string hint);
// An operation that returned 0: the message, explained by the last failed tool run of this
// thread after `mark` (KxProcess::runMark() before the operation) when there was one; else the
// operation failed before it ran a tool, and its log lines say why.
KxVolumeError OperationFailure(std::string message, unsigned long long mark);

// The first line of a tool's error text, for a message.
std::string FirstLine(const std::string& text);

// A failed call: "<what> failed: MESSAGE" at -1, and the result without ok, with `error`.
template <class Result>
Result Failed(LineSink& log, const char* what, Result& result, KxVolumeError error) {
    log.Log(-1, "%s failed: %s", what, error.message.c_str());
    result.ok = false;
    result.error = std::move(error);
    return result;
}

}  // namespace detail
}  // namespace kxiscsi
