// How long the receive loop keeps polling before it sleeps.
//
// Waking a thread that sleeps costs microseconds, many more where its
// processor was halted (a virtual machine's vCPU, a deep idle state): on
// the path from a camera's last piece to the gate frame that wake-up was
// the largest single cost.  Bytes mostly come in bursts (the pieces of a
// picture, the acknowledgements of a white list), so while a good share of
// the recent waits ended within QV_SPIN_MAX_US the loop polls that long
// before it sleeps; when waits are long (cameras that only send now and
// then) it sleeps at once and costs nothing.  Every wait is measured,
// polled or not, so the share is learnt either way.
// Only the receive thread calls these.

#include "qvpark_internal.h"

// Share of short waits, 0..kShareOne, an average over about eight waits.
static const int kShareOne = 256;
static const int kSpinFromShare = kShareOne / 4;
static int g_shortShare = 0;

int WaitSpin_WindowUs()
{
    return g_shortShare >= kSpinFromShare ? QV_SPIN_MAX_US : 0;
}

void WaitSpin_Reset() { g_shortShare = 0; }

void WaitSpin_Note(long long waitedUs)
{
    const int sample = waitedUs <= QV_SPIN_MAX_US ? kShareOne : 0;
    g_shortShare += (sample - g_shortShare) / 8;
}
