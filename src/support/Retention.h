// The library's internal interface: retention of pictures and logs (src/support/Retention.cpp).
// Nothing here is exported.
#ifndef QVPARK_SUPPORT_RETENTION_H
#define QVPARK_SUPPORT_RETENTION_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

bool Retention_On();
void Retention_Get(int *days, int *pictureMaxMB, int *logMaxMB);
// The server started or stopped: the sweeping thread runs while both the
// server runs and retention is on.
void Retention_ServerStarted();
void Retention_ServerStopped();
void Retention_ForgetInChild();
// One sweep now, on the calling thread; and the sweeps done so far.
void Retention_Sweep();
unsigned int Retention_Sweeps();

#endif  // QVPARK_SUPPORT_RETENTION_H
