// The library's internal interface: send channels (src/server/SendQueue.cpp).
// Nothing here is exported.
#ifndef QVPARK_SERVER_SENDQUEUE_H
#define QVPARK_SERVER_SENDQUEUE_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

//
// The table lock is never held across a blocking write: SendChan_Write
// writes what the socket takes at once and queues the rest (bounded); the
// caller waits for its queued bytes in SendChan_WaitOwn, which the
// outermost Ipinfo_Mutex_unlock runs after the lock is released.  A channel
// whose queue does not move within QV_SEND_TIMEOUT_MS (or overflows) is
// broken: its socket is shut down and the receive loop removes the camera.
// Table lock held: opens a channel for fd, -1 when none is free.
int SendChan_Open(int fd);
unsigned int SendChan_Gen(int chan);
// Table lock held: frees the channel (before its descriptor is closed).
void SendChan_Close(int chan, unsigned int gen);
// Frees every channel (the table is being cleared; no send runs).
void SendChan_ResetAll();
// Table lock held.  0 written or queued; QV_ERR_SEND failed (the channel is
// broken, or was already).
int SendChan_Write(int chan, unsigned int gen, const byte *frame, int length);
// No library lock held: waits until this thread's queued frames are written
// or have failed (within QV_SEND_TIMEOUT_MS of their queueing).
void SendChan_WaitOwn();
// The outcome of this thread's sends since its outermost table lock began:
// true when one was not written in full.
void SendChan_ResetOutcome();
void SendChan_NoteFailure();
bool SendChan_Failed();
// The receive loop: its own passes queue replies without waiting.
void SendChan_SetNoWait(bool on);
// Receive loop, table lock held: bytes queued (watch for room)?  Service
// writes queued bytes when writable and checks the time-out; true when the
// channel is broken.
bool SendChan_Pending(int chan, unsigned int gen);
// Without the lock: false when the channel has nothing queued and is not
// broken, so that Pending and Service have nothing to do.
bool SendChan_NeedsService(int chan);
bool SendChan_Service(int chan, unsigned int gen, bool writable, long long now);
// The outermost unlock of the table lock with the outcome of the sends made
// under it: 0, or QV_ERR_SEND when a frame was not written in full.  In a
// nested unlock, the outcome so far.
int Ipinfo_Mutex_unlockSent();

#endif  // QVPARK_SERVER_SENDQUEUE_H
