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
// polled or not, so the share is learnt either way.  With one processor
// whatever sends those bytes could not run while the loop polls, so there
// it never polls.
// Only the receive thread calls these (and the start, before it runs).

#include "qvpark_internal.h"

#include <sched.h>
#include <unistd.h>

// Share of short waits, 0..kShareOne, an average over about eight waits.
static const int kShareOne = 256;
static const int kSpinFromShare = kShareOne / 4;
static int g_shortShare = 0;
static bool g_mayPoll = false;

int WaitSpin_WindowUs()
{
    return g_mayPoll && g_shortShare >= kSpinFromShare ? QV_SPIN_MAX_US : 0;
}

void WaitSpin_Reset(bool mayPoll)
{
    g_shortShare = 0;
    g_mayPoll = mayPoll;
}

void WaitSpin_Note(long long waitedUs)
{
    const int sample = waitedUs <= QV_SPIN_MAX_US ? kShareOne : 0;
    g_shortShare += (sample - g_shortShare) / 8;
}

bool WaitSpin_SeveralProcessors()
{
    // The processors this process may run on (a cpuset or taskset may give
    // it fewer than the machine has).
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set) > 1;
    return sysconf(_SC_NPROCESSORS_ONLN) > 1;
}
