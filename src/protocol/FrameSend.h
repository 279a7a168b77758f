// The library's internal interface: frame senders (src/protocol/FrameSend.cpp).
// Nothing here is exported.
#ifndef QVPARK_PROTOCOL_FRAMESEND_H
#define QVPARK_PROTOCOL_FRAMESEND_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

int RespondCommand(Packet *request, byte *data, int length, int packetIndex,
                   _IPCAMInfo *record);
int RespondCommand_EX(Packet *request, byte *data, int length, int packetIndex,
                      _IPCAMInfo *record);
// Writes a whole frame to the record's socket: MSG_NOSIGNAL, bounded by the
// socket's send time-out.  On failure the connection is shut down and the
// slot marked sendBroken, so the receive loop removes it.  0 sent, -1 not.
// Takes the table lock itself (recursively).
int SendFrameBytes(_IPCAMInfo *record, const byte *frame, int length);

#endif  // QVPARK_PROTOCOL_FRAMESEND_H
