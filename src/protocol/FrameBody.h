// What the frame scanner shares with the dispatcher: the decoded body of
// the frame being handled and the handling of a decoded frame.  Both run on
// the receive thread under the table lock.
#ifndef QVPARK_PROTOCOL_FRAMEBODY_H
#define QVPARK_PROTOCOL_FRAMEBODY_H

#include "qvpark_internal.h"

static const int kFrameLimit = QV_FRAME_MAX - 1;   // 2075: longest frame taken

// Decoded body of the frame being handled; handlers see its payload, which
// starts behind the 11-byte header, through packet->data.  The payload keeps
// a whole frame's room behind it.  Guarded by the table lock, which
// DealCommand holds while it decodes and dispatches.
static const int kBodyHeader = 11;
extern byte BufTmp[kBodyHeader + QV_FRAME_MAX];

// The camera's statistics: a frame taken or refused by the decode.
inline void CountFrame(SlotExtra *extra, bool ok)
{
    if (extra == nullptr)
        return;
    if (ok)
        ++extra->framesIn;
    else
        ++extra->badFrames;
}

// Where in the payload the decode's first JPEG end marker lies (pairAt
// counts from the body's start): only a marker wholly inside the payload
// counts, -1 otherwise.
inline int PayloadPair(int pairAt, int dataLength)
{
    return pairAt >= 0 && pairAt - kBodyHeader + 2 <= dataLength ? pairAt - kBodyHeader : -1;
}

// Frame lengths outside 3 .. kFrameLimit are only reported.  Returns false
// for those.
bool FrameLengthTaken(int length);
// A frame of length bytes whose body is decoded in BufTmp: n bytes summing
// to sum (its payload elsewhere when payload is not null, the header and
// the checksum in BufTmp all the same).  As ExecuteCommand on the same
// frame; *result its result.
void HandleDecoded(byte *frame, int length, int n, unsigned int sum,
                   int pairAt, byte *payload, _IPCAMInfo *record,
                   SlotExtra *extra, int *result);

#endif  // QVPARK_PROTOCOL_FRAMEBODY_H
