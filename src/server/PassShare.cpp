// How much each camera may read in a pass of the receive loop.
//
// One receive per ready camera and pass, of the same share for all: a
// camera waits for the others no longer than in a pass of many cameras,
// and no camera is read ahead of another.  A camera whose socket held less
// than its share when its turn came (its TCP window had not opened again)
// may take what it missed in its next turn, once: without that, cameras
// whose windows stall fall behind the others for good.

#include "qvpark_internal.h"

int Pass_Share(int cameras)
{
    int share = cameras > 0 ? QV_PASS_BUDGET / cameras : QV_PASS_BUDGET;
    return share < QV_PASS_SHARE ? QV_PASS_SHARE : share;
}

int Pass_Allowance(int share, int credit)
{
    if (share < 0)
        share = 0;
    if (credit < 0)
        credit = 0;
    long long allowed = static_cast<long long>(share) + credit;
    return allowed > QV_PASS_BUDGET ? QV_PASS_BUDGET : static_cast<int>(allowed);
}

int Pass_CreditAfter(int allowed, long long got, int share)
{
    // Nothing at all (a wake-up without bytes) earns no credit: the camera
    // had nothing to send, not a window that stalled.
    if (got <= 0 || got >= allowed)
        return 0;
    long long missed = allowed - got;
    return missed < share ? static_cast<int>(missed) : share;
}
