// The pieces of a picture, their count and the JPEG end tracking, and the
// store of a run of full middle pieces: inline, so that the receive path's
// run of in-order pieces stores each one without a call
// (src/protocol/FrameScanner.cpp).  PlateResult.cpp stores every other piece.
#ifndef QVPARK_PIECE_STORE_H
#define QVPARK_PIECE_STORE_H

#include "qvpark_internal.h"

static const unsigned int kPieceSize = 1024;

// Packets of a transfer of this many bytes: the header and one piece per
// started 1024 bytes.  0 bytes has no valid transfer.
static inline unsigned int PacketCountFor(unsigned int size)
{
    if (size == 0)
        return 0;
    return (size - 1) / kPieceSize + 2;
}

// The JPEG end is looked for while the pieces come: the decode pass notes
// the first FF D9 of each payload, a pair across two pieces is checked at
// their border, so the picture is not read again at its delivery (at many
// cameras it is no longer in the cache then).  Only while the pieces come
// in order, each once, up to the marker; anything else (a gap, a repeat
// that may rewrite what was searched, a frame handed over whole) turns the
// tracking off and the delivery searches the picture.
// `at` is the decode's first marker in the payload (Frame_PayloadJpegMarker).
__attribute__((always_inline)) static inline void
TrackJpegEnd(_IPCAMInfo *camera, SlotExtra *x, unsigned int offset, unsigned int len, int at)
{
    if (x == nullptr || x->jpegScanned < 0)
        return;
    if (x->jpegEnd >= 0) {
        if (offset < static_cast<unsigned int>(x->jpegEnd))
            x->jpegScanned = -1;   // rewritten up to the marker
        return;
    }
    if (offset != static_cast<unsigned int>(x->jpegScanned) || at == -2) {
        x->jpegScanned = -1;
        return;
    }
    const byte *image = camera->imageBuffer;
    // The search starts at offset 3, behind the JPEG start.
    if (offset >= 4 && image[offset - 1] == 0xFF && image[offset] == 0xD9) {
        x->jpegEnd = static_cast<int>(offset) + 1;
    } else if (at >= 0) {
        if (offset + at < 3) {
            x->jpegScanned = -1;   // not counted; the next one is not known
            return;
        }
        x->jpegEnd = static_cast<int>(offset) + at + 2;
    }
    x->jpegScanned = static_cast<int>(offset + len);
}

// A run of full middle pieces stored one after the other, each into the
// place the last one left for it: what PlateResult_TakePlacedPiece checks
// of the picture is checked once, when the run starts (or starts again),
// and only what a piece brings is checked per piece.  Nothing but these stores
// touches the record while the run goes on.
struct PieceRun {
    unsigned int count;   // the picture's packets; 0: no quick store
};

// From the piece `index` whose place is `place` (as
// PlateResult_NextPiecePlace gives it).
static inline void PieceRun_Start(PieceRun *run, _IPCAMInfo *camera, SlotExtra *x,
                                  const unsigned char *place, unsigned int index)
{
    run->count = 0;
    const unsigned int size = camera->imageSize;
    if (x == nullptr || place == nullptr || index == 0 || x->picNext != index ||
        camera->imageTransferActive != 1 || camera->imageBuffer == nullptr || size == 0 ||
        x->picCapacity < size)
        return;
    const unsigned int offset = (index - 1) * kPieceSize;
    if (place != camera->imageBuffer + offset || x->picWritten > offset)
        return;
    run->count = PacketCountFor(size);
}

// PlateResult_TakePlacedPiece for piece `index` of the run, when it is a full
// middle piece seen for the first time: then true, and the next place is
// 1024 bytes further on (inside the picture, which the buffer holds, and
// not written yet).  False (nothing done) for anything else.
__attribute__((always_inline)) static inline bool
PieceRun_Take(const PieceRun *run, _IPCAMInfo *camera, SlotExtra *x, unsigned int index,
              unsigned int count, unsigned int len, int pair)
{
    // A middle piece ends at index * 1024 <= (count - 2) * 1024, below the
    // picture's size.
    if (run->count == 0 || count != run->count || len != kPieceSize || index + 1 >= count ||
        index >= sizeof camera->imagePacketSeen || camera->imagePacketSeen[index] != 0)
        return false;
    const unsigned int offset = (index - 1) * kPieceSize;
    camera->imagePacketSeen[index] = 1;
    TrackJpegEnd(camera, x, offset, len, pair);
    x->picWritten = offset + kPieceSize;
    x->picNext = index + 1;
    return true;
}

#endif
