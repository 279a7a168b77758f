// Where a picture piece goes and what storing it records: its place in the
// record's buffer, the zeros behind a short piece, the JPEG end tracking and
// the place of the piece expected next.  Inline, so that the receive path's
// run of in-order pieces stores each one without a call
// (src/protocol/Command.cpp); PlateResult.cpp stores every other piece with
// the same functions.
#ifndef QVPARK_PIECE_STORE_H
#define QVPARK_PIECE_STORE_H

#include "qvpark_internal.h"

#include <string.h>

static const unsigned int kPieceSize = 1024;

// Packets of a transfer of this many bytes: the header and one piece per
// started 1024 bytes.  0 bytes has no valid transfer.
static inline unsigned int PacketCountFor(unsigned int size)
{
    if (size == 0)
        return 0;
    return (size - 1) / kPieceSize + 2;
}

// The picture's bytes from piece `index` on (offset (index - 1) * 1024) up
// to the end of that piece or of the picture, from `from` bytes into the
// piece.
static inline void ZeroPieceRest(_IPCAMInfo *camera, unsigned int index, unsigned int from)
{
    unsigned int offset = (index - 1) * kPieceSize;
    unsigned int end = offset + kPieceSize;
    if (end > camera->imageSize)
        end = camera->imageSize;
    if (offset + from < end)
        memset(camera->imageBuffer + offset + from, 0, end - offset - from);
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

// The furthest byte written into the picture so far, and the piece that
// would follow the last one: its payload may be decoded straight into its
// place while nothing from there on has been written (what a piece that is
// then refused leaves there is never seen: a later copy or the zeros of a
// missing piece cover it).
static inline void NoteWritten(_IPCAMInfo *camera, SlotExtra *x, unsigned int index,
                               unsigned int offset, unsigned int len, bool first,
                               unsigned int count)
{
    if (x == nullptr)
        return;
    unsigned int end = offset + len;
    if (first) {
        // ZeroPieceRest filled the rest of its place.
        unsigned int place = offset + kPieceSize;
        end = place < camera->imageSize ? place : camera->imageSize;
        if (end < offset + len)
            end = offset + len;
    }
    if (end > x->picWritten)
        x->picWritten = end;
    x->picNext = index + 1 < count ? index + 1 : 0;
}

__attribute__((always_inline)) static inline unsigned char *
NextPlace(_IPCAMInfo *camera, SlotExtra *x, unsigned int *index, unsigned int *room)
{
    if (x == nullptr || x->picNext == 0 || camera->imageTransferActive != 1 ||
        camera->imageBuffer == nullptr)
        return nullptr;
    unsigned int offset = (x->picNext - 1) * kPieceSize;
    if (offset < x->picWritten || offset >= camera->imageSize || offset >= x->picCapacity)
        return nullptr;
    *index = x->picNext;
    *room = x->picCapacity - offset;
    return camera->imageBuffer + offset;
}

// PlateResult_TakePlacedPiece (see qvpark_internal.h).  The record's fields
// are read once, before the stores: a byte store may alias any of them.
__attribute__((always_inline)) static inline bool
PieceStore_TakePlaced(_IPCAMInfo *camera, SlotExtra *x, unsigned int index, unsigned int count,
                      unsigned int len, const byte *payload, int pair, unsigned char **next,
                      unsigned int *nextIndex, unsigned int *nextRoom)
{
    // OnPiece's checks, and the cases it treats as more than a store: the
    // last piece, another place.
    if (x == nullptr)
        return false;
    const unsigned int size = camera->imageSize;
    unsigned char *const image = camera->imageBuffer;
    const unsigned int written = x->picWritten;
    const unsigned int capacity = x->picCapacity;
    const bool active = camera->imageTransferActive == 1;
    if (index != x->picNext || index + 1 >= count || index >= sizeof camera->imagePacketSeen ||
        count != PacketCountFor(size))
        return false;
    const unsigned int offset = (index - 1) * kPieceSize;
    if (offset > size || len > size - offset || image == nullptr || payload != image + offset)
        return false;
    const bool first = camera->imagePacketSeen[index] == 0;
    camera->imagePacketSeen[index] = 1;
    if (len > 0)
        TrackJpegEnd(camera, x, offset, len, pair);
    // NoteWritten and NextPlace on the values read above: nothing else
    // changes them here.
    unsigned int end = offset + len;
    if (first) {
        if (len < kPieceSize)
            ZeroPieceRest(camera, index, len);
        // The rest of its place is written (zeros, or the piece itself).
        const unsigned int place = offset + kPieceSize;
        end = place < size ? place : size;
        if (end < offset + len)
            end = offset + len;
    }
    const unsigned int nowWritten = end > written ? end : written;
    x->picWritten = nowWritten;
    x->picNext = index + 1;   // below count
    const unsigned int following = index * kPieceSize;
    if (!active || following < nowWritten || following >= size || following >= capacity) {
        *next = nullptr;
    } else {
        *next = image + following;
        *nextIndex = index + 1;
        *nextRoom = capacity - following;
    }
    return true;
}

// A run of full middle pieces stored one after the other, each into the
// place the last one left for it: what PieceStore_TakePlaced checks of the
// picture is checked once, when the run starts (or starts again), and only
// what a piece brings is checked per piece.  Nothing but these stores
// touches the record while the run goes on.
struct PieceRun {
    unsigned int count;   // the picture's packets; 0: no quick store
};

// From the piece `index` whose place is `place` (as NextPlace gives it).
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

// PieceStore_TakePlaced for piece `index` of the run, when it is a full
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
