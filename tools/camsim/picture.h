// picture.h -- plate results from a simulated camera: the picture (a real
// small JPEG with the tail record behind it), the J header packets, and a
// whole J transfer with lost pieces and re-sends, answering the library's
// missing-piece lists as a camera does.
//
// Like camsim.h this is written from the wire format alone and shares no
// code with the library.
#ifndef CAMSIM_PICTURE_H
#define CAMSIM_PICTURE_H

#include "camsim.h"

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace camsim {

constexpr size_t kPieceSize = 1024;

// The record behind the JPEG data.  minor 0, 1 or 2 gives a block of 40, 51
// or 61 bytes; a higher minor a block of blockLength bytes (which must be
// more than 61 to be valid).  Values are written big-endian.
struct TailValues {
    int major = 0;
    int minor = 2;
    int blockLength = 0;            // 0: the length of the minor version
    uint8_t rawBlock[20] = {};
    uint32_t leadValue = 0;
    uint32_t coord[4] = {0, 0, 0, 0};
    uint8_t extBlock[11] = {};
    uint32_t extValue1 = 0, extValue2 = 0;
    uint8_t extByte1 = 0, extByte2 = 0;
};

// Block length of a minor version (40, 51, 61), or v.blockLength when set.
size_t TailBlockLength(const TailValues &v);
// The record: block, length field, version byte, "QVIMAGE".
std::vector<uint8_t> TailRecord(const TailValues &v);

// Smallest picture BuildPicture can make (the JPEG, plus the record).
size_t MinPictureSize(const TailValues *tail, const std::vector<uint8_t> *jpeg = nullptr);
// A picture of exactly size bytes (at least MinPictureSize): the JPEG (the
// test JPEG when jpeg is null), padded with comment segments to the size,
// then the record when tail is not null.  The padding never holds 0xFF, so
// the JPEG has one end marker.
std::vector<uint8_t> BuildPicture(size_t size, const TailValues *tail,
                                  const std::vector<uint8_t> *jpeg = nullptr);

// The 65-byte long header.
struct PlateHeader {
    std::string headerText;      // at most 28 bytes used, zero-padded
    uint8_t color = 3;
    std::string plate;           // GB2312 bytes, at most 15 used, zero-padded
    uint16_t confidence = 0;
    uint8_t extraByte = 0;
    uint32_t imageSize = 0;
    uint8_t firstByte = 0;       // not interpreted by the library
    uint8_t reserved[13] = {};   // bytes 48 to 60, not interpreted
};
std::vector<uint8_t> LongHeader(const PlateHeader &h);
// A short header of length bytes (21 by default): byte 0, 16 raw bytes,
// the size at 17.  Longer headers are zero-filled behind the size.
std::vector<uint8_t> ShortHeader(uint32_t imageSize,
                                 const std::vector<uint8_t> &raw16 = {},
                                 size_t length = 21);

// Packets of a transfer: the header and one per started 1024 bytes.
uint16_t PacketCountFor(size_t imageSize);
// Piece index (1 .. count - 1) of a picture as its payload.
std::vector<uint8_t> PiecePayload(const std::vector<uint8_t> &picture,
                                  uint16_t count, uint16_t index);
// Indexes of a missing-piece list (3 bytes per entry: high, low, 0x01);
// nullopt when the payload is not such a list.
std::optional<std::vector<uint16_t>> ParseMissingList(
    const std::vector<uint8_t> &payload);

// How a transfer goes.  lost[0] are the middle pieces not sent at first,
// lost[r] those not re-sent in the r-th re-send round; the last piece is
// always sent.  Rounds stop at an empty reply, at a missing list when
// answerMissing is false, or after maxRounds answers to the last piece.
struct TransferPlan {
    std::vector<std::set<uint16_t>> lost;
    bool answerMissing = true;
    int maxRounds = 8;
    int timeoutMs = 3000;
    uint16_t packetCount = 0;    // 0: PacketCountFor(picture size)
};

struct TransferResult {
    std::optional<std::vector<uint8_t>> headerReply;   // payload of the 00
    std::vector<std::vector<uint8_t>> lastReplies;     // each answer to the last piece
    std::vector<Frame> replies;   // every J frame the library sent meanwhile
    bool completed = false;       // an empty answer to the last piece came
};

// Header, pieces and re-sends of one picture with the given time stamp.
TransferResult SendPicture(Camera &camera, uint32_t timeStamp,
                           const std::vector<uint8_t> &header,
                           const std::vector<uint8_t> &picture,
                           const TransferPlan &plan = TransferPlan());

// The single steps, for transfers that are left unfinished.
bool SendHeader(Camera &camera, uint32_t timeStamp, uint16_t count,
                const std::vector<uint8_t> &header);
bool SendPiece(Camera &camera, uint32_t timeStamp, uint16_t count,
               uint16_t index, const std::vector<uint8_t> &picture);
// The library's answer to packet index of the transfer with timeStamp.
std::optional<Frame> WaitAnswer(Camera &camera, uint32_t timeStamp,
                                uint16_t index, int timeoutMs = 3000);

}  // namespace camsim

#endif  // CAMSIM_PICTURE_H
