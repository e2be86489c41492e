// The sleep call: an absolute deadline on the monotonic clock, so signals cannot shorten it and
// clock changes cannot stretch it; only a host that begins to stop ends it early.
#include "kxplatform/WuSleep.h"

#include <chrono>

#include "KxHostState.h"
#include "kxplatform/EvDebug.h"

extern "C" int WUSLEEP_InTeRnAl(int milliseconds, const char* file, int line) {
    if (milliseconds < 0) milliseconds = 0;
    EvEvent().DebugLvl("WUSLEEP_InTeRnAl", 0, "Sleeping %d ms for %s:%d", milliseconds, file != nullptr ? file : "?",
                       line);
    using kxplatform::SteadyClock;
    const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const SteadyClock::time_point now = SteadyClock::now();
        if (now >= deadline || kxplatform::hostStopping()) return 0;
        kxplatform::waitReadable(-1, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
}
