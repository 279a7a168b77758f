// Cancellation safety: a thread of the application cancelled inside the
// library must never leave a library lock held.  Cancellation is held off
// while the library holds a lock or runs an exported function, and the
// caller's own setting is put back afterwards.  Where that setting was
// "enabled" the thread holds no library lock any more: a deferred cancel
// that came meanwhile is acted on right there, so that a thread which only
// calls the library can still be cancelled.
#include "qvpark_internal.h"

#include <pthread.h>
#include <string.h>

// The library's own threads are never cancelled by anyone: they turn
// cancellation off once at their start, and skip the two calls per lock.
static thread_local bool t_cancelOffForGood = false;

void Cancel_OffForThisThread()
{
    int ignored;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    t_cancelOffForGood = true;
}

void Cancel_Disable(CancelOff *saved)
{
    if (t_cancelOffForGood) {
        saved->state = PTHREAD_CANCEL_DISABLE;
        return;
    }
    int old = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    saved->state = old;
}

void Cancel_Restore(const CancelOff *saved)
{
    if (t_cancelOffForGood)
        return;
    int ignored;
    pthread_setcancelstate(saved->state, &ignored);
    if (saved->state == PTHREAD_CANCEL_ENABLE)
        pthread_testcancel();
}

const char *ErrorText(int err, char *buf, size_t size)
{
    // The GNU strerror_r returns its text, which need not be in buf.
    const char *text = strerror_r(err, buf, size);
    return text != nullptr ? text : "";
}
