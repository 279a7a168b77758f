// How much each camera may read in a pass of the receive loop.
//
// One receive per ready camera and pass, of the same share for all: a
// camera waits for the others no longer than in a pass of many cameras,
// and no camera is read ahead of another.  A camera whose socket held less
// than its share when its turn came (its TCP window had not opened again)
// may take what it missed in its next turn, once, if that turn is in the
// next pass: without that, cameras whose windows stall fall behind the
// others for good.  A credit left from a pass further back (a camera that
// sent a little and then waited for an answer) is not a stalled window and
// would let that camera read twice as much as the others in one turn.
//
// Ready cameras are served round robin: each pass starts with the camera
// after the one that went first in the last pass that served anyone.  In a
// fixed order the last slots are read last in every pass; a camera that
// waits for an answer gets it late there, is not ready yet when the next
// pass looks, and loses a pass for every answer.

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

// Only the receive thread calls these (and the start, before it runs).
static int g_nextFirst = 0;
static std::atomic<unsigned int> g_passes{0};
static unsigned int g_thisPass = 1;   // the number this pass gets if it serves

int Pass_FirstSlot(int cameras)
{
    return cameras > 0 && g_nextFirst < cameras ? g_nextFirst : 0;
}

void Pass_Served(int firstSlot, int cameras)
{
    if (firstSlot < 0 || cameras <= 0)
        return;
    g_nextFirst = firstSlot + 1 < cameras ? firstSlot + 1 : 0;
    g_thisPass = g_passes.fetch_add(1, std::memory_order_relaxed) + 2;
}

int Pass_AllowanceFor(const SlotExtra *extra, int share)
{
    const int credit = extra->creditPass + 1 == g_thisPass ? extra->readCredit : 0;
    return Pass_Allowance(share, credit);
}

void Pass_NoteTurn(SlotExtra *extra, int allowed, long long got, int share)
{
    extra->readCredit = Pass_CreditAfter(allowed, got, share);
    extra->creditPass = g_thisPass;
    ++extra->rxTurns;
    if (got > extra->rxTurnMost)
        extra->rxTurnMost = static_cast<int>(got);
}

unsigned int Pass_Count() { return g_passes.load(std::memory_order_relaxed); }

void Pass_Reset()
{
    g_nextFirst = 0;
    g_passes.store(0);
    g_thisPass = 1;
}
