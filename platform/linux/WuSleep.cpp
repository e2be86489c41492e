// The sleep call: an absolute deadline on the monotonic clock, so signals cannot shorten it and
// clock changes cannot stretch it.
#include "kxplatform/WuSleep.h"

#include <cerrno>
#include <ctime>

#include "kxplatform/EvDebug.h"

extern "C" int WUSLEEP_InTeRnAl(int milliseconds, const char* file, int line) {
    if (milliseconds < 0) milliseconds = 0;
    EvEvent().DebugLvl("WUSLEEP_InTeRnAl", 0, "Sleeping %d ms for %s:%d", milliseconds, file != nullptr ? file : "?",
                       line);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {}
    return 0;
}
