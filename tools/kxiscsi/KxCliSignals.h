// SIGINT, SIGTERM and SIGHUP: the running tool may finish, a second signal ends kxiscsi at once.
#pragma once

#include <functional>

namespace kxcli {

// How long the tool that runs when the first SIGINT, SIGTERM or SIGHUP arrives may go on before
// its process group is stopped.
constexpr int kFinishSeconds = 30;

// From here on the first SIGINT, SIGTERM or SIGHUP makes the host stop (KxProcess::beginStop):
// no further tool run starts, the running one may finish within kFinishSeconds. A second one
// stops the running tool at once and ends kxiscsi in whatever phase it is: once the tool is gone,
// `reportStopped` runs on a thread of its own (unless main() began its report first) and the
// process exits with 128 + the first signal. The handler does nothing but start these.
void installStopHandlers(std::function<void()> reportStopped);
// The first of those signals that arrived, 0 while none has.
int stopSignal();
// True for the first caller only: main() before its own report, the second signal's thread
// before its. A main() that gets false has nothing left to do: the process is about to exit.
bool beginReport();

}  // namespace kxcli
