// The library's internal interface: what a camera may read in a pass (src/server/PassShare.cpp).
// Nothing here is exported.
#ifndef QVPARK_SERVER_PASSSHARE_H
#define QVPARK_SERVER_PASSSHARE_H

#include "qvpark.h"
#include "server/CameraTable.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Every camera ready in a pass reads at most its share in one receive: the
// bytes of four 8303-byte reads, more while few cameras are connected (a
// pass then reads up to QV_PASS_BUDGET in all).
#define QV_PASS_SHARE (4 * 8303)
#define QV_PASS_BUDGET (8 * QV_PASS_SHARE)
int Pass_Share(int cameras);
// The most a camera may read now: its share and what its last read missed,
// never more than QV_PASS_BUDGET (the receive buffer).
int Pass_Allowance(int share, int credit);
// The credit a camera keeps after a read of `got` bytes (-1: nothing) that
// was allowed `allowed`: what the read did not get, at most one share.
int Pass_CreditAfter(int allowed, long long got, int share);
// The slot a pass of `cameras` starts with: the one after the slot that
// went first in the last pass that served anyone.
int Pass_FirstSlot(int cameras);
// After a pass: the slot that went first (-1: nobody was served).
void Pass_Served(int firstSlot, int cameras);
// What a camera may read in its turn of this pass: the share, and what its
// read missed in the pass just before, if it had a turn there.
int Pass_AllowanceFor(const SlotExtra *extra, int share);
// After its read of `got` bytes (-1: nothing) that was allowed `allowed`.
void Pass_NoteTurn(SlotExtra *extra, int allowed, long long got, int share);
// Passes that served at least one camera since the server started.
unsigned int Pass_Count();
void Pass_Reset();

#endif  // QVPARK_SERVER_PASSSHARE_H
