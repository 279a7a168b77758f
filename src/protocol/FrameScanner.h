// The library's internal interface: frame scanner (src/protocol/FrameScanner.cpp).
// Nothing here is exported.
#ifndef QVPARK_PROTOCOL_FRAMESCANNER_H
#define QVPARK_PROTOCOL_FRAMESCANNER_H

#include "qvpark.h"
#include "server/CameraTable.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Test seam: false takes every picture piece through the dispatch, as a
// frame of any other kind (the stored bytes, replies and counts are the
// same either way).
void Frame_UsePlacedPath(bool on);
// DealCommand for the receive loop: the bytes of one receive of any size,
// cut into frames in place, not in pieces of 8303 bytes (a frame across two
// pieces is not joined and decoded twice).  The frames, their order and
// what is kept for the next call are the same; a frame too long to be
// taken may be reported where the pieces drop it silently.
int DealReceived(const byte *bytes, int count, _IPCAMInfo *record);
// The picture store the scanner hands in-order pieces to
// (src/messages/PlateResult.cpp).  While a picture comes in order: the place of the piece expected next
// (its index in *index), into which the decode pass may write its payload
// directly, and *room, the bytes from there to the end of the buffer, none
// of them written yet.  Null when there is no such place.  extra is the
// camera's SlotExtraOf.  Caller holds the table lock.
unsigned char *PlateResult_NextPiecePlace(_IPCAMInfo *camera, SlotExtra *extra,
                                          unsigned int *index, unsigned int *room);
// The piece PlateResult_NextPiecePlace named, decoded and checked (checksum,
// length, index below count) and its camera online: stored as J_Command
// would, when it is a piece of the current picture at that place and not
// the last one; false (nothing done) leaves it to J_Command.  pair as
// Frame_PayloadJpegMarker gives it.  Once stored, *next is what
// PlateResult_NextPiecePlace would give now (*nextIndex, *nextRoom).
bool PlateResult_TakePlacedPiece(_IPCAMInfo *camera, SlotExtra *extra, unsigned int index,
                                 unsigned int count, unsigned int len, const byte *payload,
                                 int pair, unsigned char **next, unsigned int *nextIndex,
                                 unsigned int *nextRoom);

#endif  // QVPARK_PROTOCOL_FRAMESCANNER_H
