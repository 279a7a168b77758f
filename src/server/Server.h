// The library's internal interface: server (src/server/qvSocket.cpp).
// Nothing here is exported.
#ifndef QVPARK_SERVER_SERVER_H
#define QVPARK_SERVER_SERVER_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// True on the library's receive thread (callbacks run there).
bool Server_OnReceiveThread();
// Table lock held.  Record i has been silent for the take-over time and
// nothing from it waits unread: it is marked to be removed (as if its
// connection had closed, reason QV_REASON_TAKEN_OVER) and true is returned;
// false leaves it alone.  Used for a record that is not online when a new
// connection comes from its address.
bool Server_TakeOverIfSilent(int i);

#endif  // QVPARK_SERVER_SERVER_H
