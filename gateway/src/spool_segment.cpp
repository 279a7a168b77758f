// spool_segment.cpp -- see spool_segment.h.
#include "spool_segment.h"
#include "spool.h"

#include <array>
#include <cstring>

namespace qvgw {
namespace {

// Put32 stores the low byte first, so the file begins with 0x51, 'Q'. ScanSegment stops at the
// first record head without this value.
constexpr std::uint32_t kRecordMagic = 0x31525651;   // "QVR1"

// Built on the first call; each entry is one byte value put through eight shift steps, so Crc32
// needs one lookup per byte.
const std::array<std::uint32_t, 256> &CrcTable()
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

void Put32(char *p, std::uint32_t v)
{
    // Shifting instead of copying memory keeps the file little-endian on any host.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

void Put64(char *p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

std::uint32_t Get32(const char *p)
{
    std::uint32_t v = 0;
    // Without the unsigned cast, a byte of 0x80 or above could sign-extend and overwrite the
    // higher bits of v.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

std::uint64_t Get64(const char *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const void *data, std::size_t n)
{
    const auto &t = CrcTable();
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // This inversion undoes the one at the return, so a result can be passed back in to continue
    // over the next piece. A new sum starts with 0.
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = t[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::string RecordHeader(const OutMessage &m)
{
    const std::string ct = m.contentType == "application/json" ? std::string() : m.contentType;
    // The lengths are stored in 16 bits. Empty is unambiguous as a failure, because a real header
    // has at least 7 bytes.
    if (m.topic.size() > 0xffff || m.eventId.size() > 0xffff || ct.size() > 0xffff) return std::string();
    std::string h(7, '\0');
    h[0] = static_cast<char>((m.retain ? 1 : 0) | (m.picture ? 2 : 0));
    std::size_t lens[3] = {m.topic.size(), m.eventId.size(), ct.size()};
    for (int i = 0; i < 3; ++i) {
        // Low byte first: a topic of 300 bytes (0x012C) is stored as 2C 01.
        h[1 + 2 * i] = static_cast<char>(lens[i] & 0xff);
        h[2 + 2 * i] = static_cast<char>(lens[i] >> 8);
    }
    return h + m.topic + m.eventId + ct;
}

bool ParseRecordHeader(const char *body, std::size_t size, OutMessage *m, std::size_t *headerLen)
{
    if (size < 7) return false;
    unsigned flags = static_cast<unsigned char>(body[0]);
    if (flags & ~3u) return false;
    std::size_t lens[3];
    for (int i = 0; i < 3; ++i)
        lens[i] = static_cast<unsigned char>(body[1 + 2 * i]) | static_cast<std::size_t>(static_cast<unsigned char>(body[2 + 2 * i])) << 8;
    std::size_t need = 7 + lens[0] + lens[1] + lens[2];
    // Nothing is written to m or headerLen until the lengths are known to fit the body.
    if (need > size || lens[0] == 0) return false;
    m->retain = flags & 1;
    m->picture = flags & 2;
    m->topic.assign(body + 7, lens[0]);
    m->eventId.assign(body + 7 + lens[0], lens[1]);
    m->contentType = lens[2] ? std::string(body + 7 + lens[0] + lens[1], lens[2]) : "application/json";
    *headerLen = need;
    return true;
}

std::size_t FrameRecord(std::string *out, std::uint64_t seq, const std::string &header, const std::string &payload)
{
    std::size_t at = out->size();
    std::size_t body = header.size() + payload.size();
    out->resize(at + kRecordHead);
    char *h = &(*out)[at];
    Put32(h, kRecordMagic);
    Put32(h + 4, static_cast<std::uint32_t>(body));
    Put64(h + 8, seq);
    // The sum leaves out its own field at offset 16. Chaining header and payload gives the same
    // value as ScanSegment's single pass over the joined body. It must be stored before the
    // appends, which may reallocate out and leave h dangling.
    std::uint32_t crc = Crc32(0, h, 16);
    crc = Crc32(crc, header.data(), header.size());
    crc = Crc32(crc, payload.data(), payload.size());
    Put32(h + 16, crc);
    out->append(header);
    out->append(payload);
    return kRecordHead + body;
}

std::size_t ScanSegment(const char *data, std::size_t size, const std::function<void(const RecordView &)> &each)
{
    std::size_t at = 0;
    // at never passes size, so the unsigned subtraction cannot wrap.
    while (size - at >= kRecordHead) {
        const char *h = data + at;
        if (Get32(h) != kRecordMagic) break;
        std::uint32_t body = Get32(h + 4);
        // The length is unverified here, so it is bounded before the CRC reads that many bytes.
        if (body > kMaxRecordBody || body > size - at - kRecordHead) break;
        std::uint32_t crc = Crc32(Crc32(0, h, 16), h + kRecordHead, body);
        if (crc != Get32(h + 16)) break;
        each(RecordView{Get64(h + 8), at, at + kRecordHead, body});
        // With sound records of 42 and 60 bytes and a 10-byte tail, the scan returns 102.
        at += kRecordHead + body;
    }
    return at;
}

}  // namespace qvgw
