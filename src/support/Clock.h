// The library's internal interface: wall clock (src/support/Clock.cpp).
// Nothing here is exported.
#ifndef QVPARK_SUPPORT_CLOCK_H
#define QVPARK_SUPPORT_CLOCK_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Seconds since the epoch as time() gives them, or from the test clock when
// one is set (null restores time()).  Picture names, the cameras' time
// replies and the log read the time here.
typedef long long (*ClockFun)(void);
long long Clock_Now();
void Clock_SetForTest(ClockFun clock);

#endif  // QVPARK_SUPPORT_CLOCK_H
