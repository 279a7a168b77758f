// The library's internal interface: take-over of a claimed record (src/server/TakeOver.cpp).
// Nothing here is exported.
#ifndef QVPARK_SERVER_TAKEOVER_H
#define QVPARK_SERVER_TAKEOVER_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// All with the table lock held.
// A record was appended at slot: it gets its link serial.
void TakeOver_Appended(int slot);
// The acceptor's decision on a new connection fd from ip: admit it (the
// caller appends it), or it was refused (closed, logged, event posted) or
// parked until the live record it claims has answered or failed.
enum { kTakeOverAdmit = 0, kTakeOverRefused = 1, kTakeOverParked = 2 };
int TakeOver_NewConnection(int fd, const char *ip);
// Naming by ID: camera's D frame d announces id, which the online record in
// slot holder has.  True: the claim waits for the verdict on that record
// (the D frame is answered or refused then); false: no claim possible.
bool TakeOver_ClaimId(_IPCAMInfo *camera, int holder, const Packet *d, const char *id);
// A V frame from camera answers the probe sent to it: not news.
bool TakeOver_IsProbeAnswer(_IPCAMInfo *camera);
// Receive loop: how long its wait may last (at most longest ms) so that a
// probe's window is judged when it ends; and, once per pass, the probes
// sent and the verdicts given.
int TakeOver_WaitMs(int longest);
void TakeOver_Service();
// SocketClose, or the threads are gone: the parked connections are closed.
void TakeOver_CloseParked();

// False in a child made by fork() after the parent started the server: the
// child must not send on, shut down or stop the parent's connections.
bool Server_InOwnProcess();
// Test seam: makes the camera whose address text is ipText (its first
// record) look silent, and connected, for ms milliseconds longer than it
// has been, and wakes the receive loop so the idle and handshake limits are
// checked at once.  0 found, -1 no such record.
int Server_TestAgeCamera(const char *ipText, long long ms);
// Test seam: the idle limit in ms instead of QV_IDLE_LIMIT_S (0 restores it).
void Server_TestSetIdleLimit(long long ms);

// Wakes the receive loop (any thread, any lock held).
void Server_WakeReceiveLoop();
// True on the thread that runs SocketClose, while it runs.
bool Server_InStopCall();

#endif  // QVPARK_SERVER_TAKEOVER_H
