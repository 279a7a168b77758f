// The library's internal interface: last system error (src/support/SystemError.cpp).
// Nothing here is exported.
#ifndef QVPARK_SUPPORT_SYSTEMERROR_H
#define QVPARK_SUPPORT_SYSTEMERROR_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// The calling thread's errno behind its last failure (qvparkLastSystemError).
void SysErr_Set(int err);

#endif  // QVPARK_SUPPORT_SYSTEMERROR_H
