// The library's internal interface: frame codec (src/protocol/protocol.cpp).
// Nothing here is exported.
#ifndef QVPARK_PROTOCOL_CODEC_H
#define QVPARK_PROTOCOL_CODEC_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

extern std::atomic<unsigned int> g_TimeStamp;
// Atomically increments g_TimeStamp and returns the new value.
unsigned int NextTimeStamp();
// UnPack without the payload copy: decodes the frame into body (QV_FRAME_MAX
// bytes) and, on 0, points packet->data at the payload inside body.  Same
// results as UnPack.
int UnPackInPlace(byte *frame, int length, Packet *packet, byte *body);

// Header fields and checks of a decoded body of n bytes (n >= 7) whose
// first n - 2 bytes sum to sum16 (low 16 bits count); body holds at least
// 13 bytes.  Same results as UnPack.
int UnPackDecoded(byte *body, int n, unsigned int sum16, Packet *packet);

#endif  // QVPARK_PROTOCOL_CODEC_H
