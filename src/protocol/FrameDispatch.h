// The library's internal interface: frame dispatch (src/protocol/FrameDispatch.cpp).
// Nothing here is exported.
#ifndef QVPARK_PROTOCOL_FRAMEDISPATCH_H
#define QVPARK_PROTOCOL_FRAMEDISPATCH_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// While a handler runs for a frame cut from a camera's stream: the index in
// its payload of the first 0xFF 0xD9 pair wholly inside the payload, -1
// when there is none; -2 when not known (a frame handed over whole).
int Frame_PayloadJpegMarker();
// Decodes a whole frame and runs its handler: 0 decoded, -1 not.
int ExecuteCommand(byte *frame, int length, _IPCAMInfo *record);
// Renders bytes as "%02x " each into text of textSize bytes (always
// terminated; a frame too long for the text is cut, with "..." at the end).
void DumpFrameText(const byte *bytes, int length, char *text, int textSize);

#endif  // QVPARK_PROTOCOL_FRAMEDISPATCH_H
