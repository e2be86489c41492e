// How the volume functions say why they failed (KxVolumeError).
#pragma once

#include <string>

#include <kxiscsi/KxVolume.h>

namespace kxiscsi {
namespace detail {

KxVolumeError Failure(std::string message, std::string hint = {});
// A tool that is not installed: its path, and the package that brings it where one does.
KxVolumeError ToolMissing(const char* path);
// A run of iscsiadm that exited with `result`: the message, then the exit status explained.
KxVolumeError IscsiadmFailure(std::string message, int result, const std::string& err);
// A run of another tool (dmsetup, multipath): the message with the tool's first line of error.
KxVolumeError ToolFailure(std::string message, int result, const std::string& err, std::string hint);
// An operation that returned 0: the message, explained by the last tool run of this thread when
// there was one (else the operation failed before it ran a tool: see the log).
KxVolumeError OperationFailure(std::string message);

// The first line of a tool's error text, for a message.
std::string FirstLine(const std::string& text);

}  // namespace detail
}  // namespace kxiscsi
