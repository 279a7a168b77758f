// The library's internal interface: thread cancellation (src/support/ThreadCancel.cpp).
// Nothing here is exported.
#ifndef QVPARK_SUPPORT_THREADCANCEL_H
#define QVPARK_SUPPORT_THREADCANCEL_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// The caller's cancel state, saved while cancellation is held off.
struct CancelOff {
    int state;
};
void Cancel_Disable(CancelOff *saved);
void Cancel_Restore(const CancelOff *saved);
// For the library's own threads: off for the thread's whole life.
void Cancel_OffForThisThread();
// The system's text for errno value err (strerror_r into buf).
const char *ErrorText(int err, char *buf, size_t size);

#endif  // QVPARK_SUPPORT_THREADCANCEL_H
