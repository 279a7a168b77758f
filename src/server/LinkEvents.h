// The library's internal interface: link events (src/server/LinkEvents.cpp).
// Nothing here is exported.
#ifndef QVPARK_SERVER_LINKEVENTS_H
#define QVPARK_SERVER_LINKEVENTS_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

//
// LinkEvent_Post may be called from any thread holding any lock except the
// log and settings locks (it writes the event's log line at once, which
// keeps the log in the order of what happened), then copies the texts into
// a bounded queue and wakes the receive loop.  The events are handed to the
// application's callback by LinkEvent_Deliver, which runs with no library
// lock held: on the receive
// thread (each pass of its loop, and before every other callback, so that an
// online event comes before the camera's first plate) and on the thread of
// SocketClose for the removals at stop.  Null texts are taken as "".
void LinkEvent_Post(int event, int reason, const char *camera,
                    const char *address, const char *version);
// Record-level forms (caller holds the table lock).  They keep the slot's
// announcement state, so that a camera gets one online and one offline
// event, or one refusal, whatever the order of the checks and removals.
enum { kLinkNone = 0, kLinkOnline = 1, kLinkEnded = 2 };
void LinkEvent_Online(_IPCAMInfo *record);
// The link ends or is refused for reason (QV_REASON_*): offline after the
// online event, refused before it, nothing when already ended.  Called at
// the refusal and again at the removal; only the first call posts.
void LinkEvent_Ended(_IPCAMInfo *record, int reason);
// Naming by ID, a table record whose online event has not been posted
// (its D frame has not come): nothing of it reaches the application yet.
bool LinkEvent_BeforeOnline(const _IPCAMInfo *record);
// Delivers the queued events when this thread may: the receive thread or
// the thread in SocketClose, holding no library lock, not already
// delivering.  Otherwise it does nothing.
void LinkEvent_Deliver();
// In a child made by fork(): the parent's events are dropped undelivered and
// the queue lock is made afresh (callback and user pointer stay).
void LinkEvent_ForgetInChild();

#endif  // QVPARK_SERVER_LINKEVENTS_H
