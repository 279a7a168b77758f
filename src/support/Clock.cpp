// The library's wall clock: picture names, the cameras' time replies and the
// log read it here, so a test can put the whole library on a chosen date.
#include "qvpark_internal.h"

#include <time.h>

#include <atomic>

static std::atomic<ClockFun> g_clock{nullptr};

long long Clock_Now()
{
    ClockFun clock = g_clock.load();
    if (clock != nullptr)
        return clock();
    return static_cast<long long>(time(nullptr));
}

void Clock_SetForTest(ClockFun clock) { g_clock.store(clock); }
