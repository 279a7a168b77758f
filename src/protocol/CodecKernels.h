// The library's internal interface: codec byte loops (src/protocol/CodecKernels.cpp).
// Nothing here is exported.
#ifndef QVPARK_PROTOCOL_CODECKERNELS_H
#define QVPARK_PROTOCOL_CODECKERNELS_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Plain and SSE2 forms, chosen once by a CPU check.
// 0 plain byte loops, 1 SSE2, 2 SSE2 and AVX2.
int Codec_Level();
// Test seam: later calls use forms of at most this level (0 the plain byte
// loops); -1 goes back to the CPU check's choice.
void Codec_LimitLevel(int level);
// Sum of n bytes.
unsigned int Codec_Sum(const byte *p, int n);
// Removes the escapes of length input bytes, writing at most `room` bytes;
// returns the bytes written.  With `peek`, in[length] is readable and
// decides whether a final 0xFF starts an escape.  With `scratch`,
// out[n .. room) may be overwritten beyond the bytes written.
int Codec_Unescape(byte *out, int room, const byte *in, int length, bool peek,
                   bool scratch);
// The first 0xFB or 0xFE in [from, end), null when none.
const byte *Codec_FindStartOrEnd(const byte *from, const byte *end);
// The first p in [from, end - 1) with p[0] == a and p[1] == b; null when
// none.
const byte *Codec_FindPair(const byte *from, const byte *end, byte a, byte b);
// A frame body from `from` on, in one pass: unescapes into out and sums the
// bytes written, until a 0xFB or 0xFE byte or `stop`.  An 0xFF right before
// stop is not taken (its next byte decides).  Returns where it stopped (that
// byte, or stop); *n bytes written, *sum their sum.  out holds stop - from
// bytes.  *pairAt: the first index i >= pairFrom with out[i] == 0xFF and
// out[i + 1] == 0xD9 (a JPEG end marker), -1 when none; found in the
// escape handling, so it costs the vector loop nothing.
const byte *Codec_DecodeRun(const byte *from, const byte *stop, byte *out,
                            int *n, unsigned int *sum, int pairFrom, int *pairAt);

// As Codec_DecodeRun without the pair, but stops once `want` bytes are
// written; a Codec_DecodeRun from where it stopped goes on as if the two
// were one run.  out has room for max(want, 16) bytes: a block may be
// stored whole.
const byte *Codec_DecodeHead(const byte *from, const byte *stop, byte *out,
                             int want, int *n, unsigned int *sum);
// The forms the two calls above use now, for a caller that makes many of
// them in a row (the choice is made once, not per frame).
// Called once per frame: on i386 the first arguments go in registers.
#if defined(__i386__)
#define QV_REGARGS __attribute__((regparm(3)))
#else
#define QV_REGARGS
#endif
typedef const byte *(QV_REGARGS *CodecRunFun)(const byte *from, const byte *stop, byte *out,
                                              int *n, unsigned int *sum, int pairFrom,
                                              int *pairAt);
typedef const byte *(QV_REGARGS *CodecHeadFun)(const byte *from, const byte *stop, byte *out,
                                               int want, int *n, unsigned int *sum);
CodecRunFun Codec_DecodeRunFun();
CodecHeadFun Codec_DecodeHeadFun();

// JPEGTailInfo_GetInfo with the JPEG end already known: jpegEnd as
// JPEGTailInfo_GetJPEGEndAddr would give it (the header bytes are checked
// here), or -2 to search for it (src/messages/JPEGTailInfo.cpp).
int TailInfo_Read(unsigned char *data, int length, int jpegEnd, TailInfo *tail);

#endif  // QVPARK_PROTOCOL_CODECKERNELS_H
