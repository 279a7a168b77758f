// The camera's side of a white-list transfer.  Its MD5 is written here from
// RFC 1321 (constants derived from the sine at start-up), independent of the
// library's digest code.
#include "whitelist.h"

#include <math.h>
#include <stdio.h>

#include <array>
#include <chrono>

namespace camsim {

namespace {

// Plays the receiving end of a white-list transfer and checks the file with an MD5 of its own.
// NextFrame takes one frame, notes broken rules and collects the data; Ack answers it with the
// status pair stored for its index. Run repeats the two until the last frame or a refusal, and
// Complete then gives the verdict on the file. Problems are gathered rather than thrown, and a new
// header does not clear them.
uint32_t Rol(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

std::vector<uint8_t> Md5(const std::vector<uint8_t> &bytes)
{
    // T[i] = floor(2^32 * |sin(i + 1)|), made once (thread-safe static).
    static const std::array<uint32_t, 64> k = [] {
        // The sine of a whole number here stays below 1 in size, so each product is under 2^32 and
        // fits the cast.
        std::array<uint32_t, 64> t{};
        for (int i = 0; i < 64; i++)
            t[i] = static_cast<uint32_t>(floor(fabs(sin(i + 1.0)) * 4294967296.0));
        return t;
    }();
    static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              7, 12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20,
                              5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
                              6, 10, 15, 21};

    std::vector<uint8_t> msg = bytes;
    uint64_t bitLen = static_cast<uint64_t>(bytes.size()) * 8;
    msg.push_back(0x80);
    // Room is left for the 8 length bytes that complete a 64-byte block. A 3-byte input gets 0x80
    // and 52 zeros, one block in all; 56 bytes no longer fit with the length and take two blocks.
    while (msg.size() % 64 != 56)
        msg.push_back(0);
    for (int i = 0; i < 8; i++)
        msg.push_back(static_cast<uint8_t>(bitLen >> (8 * i)));

    uint32_t h0 = 0x67452301, h1 = 0xefcdab89, h2 = 0x98badcfe, h3 = 0x10325476;
    for (size_t off = 0; off < msg.size(); off += 64) {
        uint32_t w[16];
        // Words are read low byte first. The top byte is widened before its shift because a value
        // from 0x80 up would overflow int.
        for (int i = 0; i < 16; i++)
            w[i] = msg[off + 4 * i] | (msg[off + 4 * i + 1] << 8) |
                   (msg[off + 4 * i + 2] << 16) |
                   (static_cast<uint32_t>(msg[off + 4 * i + 3]) << 24);
        uint32_t a = h0, b = h1, c = h2, d = h3;
        for (int i = 0; i < 64; i++) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = d ^ (b & (c ^ d));
                g = i;
            } else if (i < 32) {
                f = c ^ (d & (b ^ c));
                // & 15 is the remainder by 16: for i = 17, 5 * 17 + 1 = 86 gives word 6.
                g = (5 * i + 1) & 15;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
            }
            uint32_t tmp = d;
            d = c;
            c = b;
            // a and f still hold values from before the shift of the registers, which is why a is
            // replaced only afterwards. The amounts in r run from 4 to 23, so Rol never shifts by
            // 0 or 32, which would be undefined.
            b = b + Rol(a + f + k[i] + w[g], r[i]);
            a = tmp;
        }
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
    }
    std::vector<uint8_t> out;
    for (uint32_t h : {h0, h1, h2, h3})
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<uint8_t>(h >> (8 * i)));
    return out;
}

std::string Md5Hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char two[3];
    for (uint8_t b : Md5(bytes)) {
        snprintf(two, sizeof two, "%02x", b);
        s += two;
    }
    return s;
}

void WhiteListReceiver::SetStatus(uint16_t index, uint16_t status,
                                  uint8_t subStatus)
{
    statuses_[index] = {status, subStatus};
}

std::pair<uint16_t, uint8_t> WhiteListReceiver::StatusFor(uint16_t index) const
{
    auto it = statuses_.find(index);
    return it != statuses_.end() ? it->second : std::make_pair<uint16_t, uint8_t>(0, 0);
}

// Empty only when no frame came. A frame that breaks a rule is still returned, so the caller can
// answer it, and the fault is found in problems_.
std::optional<Frame> WhiteListReceiver::NextFrame(int timeoutMs)
{
    std::optional<Frame> f = camera_.WaitForCommand(k151, timeoutMs);
    if (!f)
        return f;
    frames_.push_back(*f);
    char note[160];
    if (f->packetIndex == 0) {
        // 22 bytes are two zeros, a 4-byte size and a 16-byte digest.
        if (f->payload.size() != 22 || f->payload[0] != 0 || f->payload[1] != 0) {
            snprintf(note, sizeof note, "header frame with %zu payload bytes",
                     f->payload.size());
            problems_.push_back(note);
            return f;
        }
        haveHeader_ = true;
        headerSize_ = (static_cast<uint32_t>(f->payload[2]) << 24) |
                      (f->payload[3] << 16) | (f->payload[4] << 8) | f->payload[5];
        headerDigest_.assign(f->payload.begin() + 6, f->payload.end());
        packetCount_ = f->packetCount;
        nextIndex_ = 1;
        data_.clear();
        frameSizes_.clear();
        // One packet per 1000 bytes begun, plus the header: 2500 bytes give 2 + 1 + 1 = 4. An
        // empty file gives 1, the header alone.
        uint32_t expectedCount = headerSize_ / 1000 + (headerSize_ % 1000 ? 1 : 0) + 1;
        if (packetCount_ != expectedCount) {
            snprintf(note, sizeof note, "packet count %u for %u bytes",
                     packetCount_, headerSize_);
            problems_.push_back(note);
        }
        return f;
    }
    if (!haveHeader_) {
        problems_.push_back("data frame before the header");
        return f;
    }
    // The frame is noted but still taken in. nextIndex_ follows the received index below, so a
    // single gap is reported once and not again for each later frame.
    if (f->packetIndex != nextIndex_ || f->packetCount != packetCount_) {
        snprintf(note, sizeof note, "frame %u/%u where %u/%u was due",
                 f->packetIndex, f->packetCount, nextIndex_, packetCount_);
        problems_.push_back(note);
    }
    if (f->payload.size() < 2 || f->payload[0] != 0 || f->payload[1] != 0) {
        problems_.push_back("data frame without its two zero bytes");
        return f;
    }
    size_t n = f->payload.size() - 2;
    bool last = f->packetIndex + 1 == packetCount_;
    // Only the last frame may be short, and even that one may not be empty.
    if (n > 1000 || n == 0 || (!last && n != 1000)) {
        snprintf(note, sizeof note, "frame %u carries %zu bytes",
                 f->packetIndex, n);
        problems_.push_back(note);
    }
    data_.insert(data_.end(), f->payload.begin() + 2, f->payload.end());
    frameSizes_.push_back(n);
    nextIndex_ = static_cast<uint16_t>(f->packetIndex + 1);
    return f;
}

bool WhiteListReceiver::Ack(const Frame &frame)
{
    std::pair<uint16_t, uint8_t> s = StatusFor(frame.packetIndex);
    return Ack(frame, s.first, s.second);
}

bool WhiteListReceiver::Ack(const Frame &frame, uint16_t status,
                            uint8_t subStatus)
{
    // The status goes high byte first: 0x0102 is sent as 01 02, followed by the sub-status.
    std::vector<uint8_t> payload = {static_cast<uint8_t>(status >> 8),
                                    static_cast<uint8_t>(status), subStatus};
    return camera_.Send(k151, payload, 0, frame.packetCount, frame.packetIndex);
}

bool WhiteListReceiver::SendF() { return camera_.Send(kF, {}); }

bool WhiteListReceiver::Run(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // What is left of one common deadline, so slow frames cannot stretch the whole transfer
        // beyond timeoutMs.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0)
            return false;
        std::optional<Frame> f = NextFrame(left);
        if (!f)
            return false;
        std::pair<uint16_t, uint8_t> s = StatusFor(f->packetIndex);
        if (!Ack(*f, s.first, s.second))
            return false;
        bool last = f->packetIndex != 0 && f->packetIndex + 1 == f->packetCount;
        // True says only that the exchange came to its end; whether the file is right is for
        // Complete to tell.
        if (last || s.first != 0 || s.second != 0)
            return true;
    }
}

bool WhiteListReceiver::Complete() const
{
    // The header counts as a packet, hence the + 1: 2500 bytes arrive in 3 data frames of a count
    // of 4. The digest is computed last, once the cheaper checks have passed.
    return haveHeader_ && problems_.empty() && data_.size() == headerSize_ &&
           frameSizes_.size() + 1 == packetCount_ && Md5(data_) == headerDigest_;
}

}  // namespace camsim
