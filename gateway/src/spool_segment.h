// spool_segment.h -- the framing of the records in a spool segment file.
//
// A segment msgs/<seq>.seg is a run of records, each
//   u32 magic, u32 body length, u64 sequence number, u32 CRC-32,
//   body: u8 flags (1 retain, 2 picture), u16 lengths of the topic, the
//         event id and the content type ("" for application/json), those
//         texts, then the payload (a picture message: the picture's size,
//         u64, as its file must have it),
// little-endian; the CRC covers the first 16 bytes and the body.  A
// record cut by a crash, torn or damaged ends the readable part of its
// segment: nothing after it is taken as a message.
#ifndef QVPARKD_SPOOL_SEGMENT_H
#define QVPARKD_SPOOL_SEGMENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qvgw {

struct OutMessage;

constexpr std::size_t kRecordHead = 20;
constexpr std::uint32_t kMaxRecordBody = 256u << 20;   // the largest MQTT payload and its header

std::uint32_t Crc32(std::uint32_t crc, const void *data, std::size_t n);

// Appends one record to out; returns its size.
std::size_t FrameRecord(std::string *out, std::uint64_t seq, const std::string &header, const std::string &payload);

// The body's part before the payload; empty when a text is too long for it.
std::string RecordHeader(const OutMessage &m);
// Fills m's header fields; the payload starts at *headerLen.  False when
// the body is not one the spool writes.
bool ParseRecordHeader(const char *body, std::size_t size, OutMessage *m, std::size_t *headerLen);

struct RecordView {
    std::uint64_t seq;
    std::size_t offset;      // of the record in the segment
    std::size_t bodyOffset;
    std::size_t bodyLen;
};

// Calls each for every sound record from the start, in order, and returns
// where the sound part ends (size when the whole segment is sound).
std::size_t ScanSegment(const char *data, std::size_t size, const std::function<void(const RecordView &)> &each);

}  // namespace qvgw

#endif
