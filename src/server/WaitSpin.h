// The library's internal interface: polling before the receive loop sleeps (src/server/WaitSpin.cpp).
// Nothing here is exported.
#ifndef QVPARK_SERVER_WAITSPIN_H
#define QVPARK_SERVER_WAITSPIN_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// The longest the loop polls before it sleeps, in microseconds.
#define QV_SPIN_MAX_US 50
// How long to poll now (0: sleep at once).
int WaitSpin_WindowUs();
// After a wait of `waitedUs` from the moment there was nothing to read.
void WaitSpin_Note(long long waitedUs);
// A new server run starts without polling; it never polls unless mayPoll
// (more than one processor).
void WaitSpin_Reset(bool mayPoll);
// More than one processor to run on.
bool WaitSpin_SeveralProcessors();

#endif  // QVPARK_SERVER_WAITSPIN_H
