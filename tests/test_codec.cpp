// Frame codec: worked frames byte for byte, escaping, size limits, the
// order of UnPack's checks, and arbitrary input of any length.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <vector>

#include "testutil.h"

using Bytes = std::vector<unsigned char>;

// Returns exactly the bytes Pack reported, or an empty vector when Pack refuses; result receives
// Pack's return value in both cases. The packet is not const because Pack stores the computed
// checksum in it, which several tests read after calling this.
static Bytes Encode(Packet &p, int *result = nullptr)
{
    // Larger than a frame, so that a write beyond 2076 bytes would show.
    Bytes out(QV_FRAME_MAX + 64, 0xAA);
    // A value Pack cannot return as a length, so the comparison with r below fails if Pack leaves
    // len unset.
    int len = -99;
    int r = Pack(out.data(), &len, &p);
    if (result)
        *result = r;
    if (r < 0)
        return Bytes();
    EXPECT_EQ(r, len);
    for (size_t i = r; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xAA) << "Pack wrote behind its frame at " << i;
    out.resize(r);
    return out;
}

// Start byte 0xFB, serial 1 in four bytes, command 0x56, count 1, index 0 and length 0 in two
// bytes each, checksum, end byte 0xFE: 15 bytes, the smallest frame. All numbers are big endian.
// The checksum adds the header bytes: 1 + 0x56 + 1 = 0x58.
static const Bytes kVersionRequest = {0xFB, 0x00, 0x00, 0x00, 0x01, 0x56, 0x00, 0x01,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x58, 0xFE};

TEST(Codec, VersionRequestFrame)
{
    Packet p;
    ASSERT_EQ(MakePacketData(&p, 1, 0x56, 1, 0, 0, nullptr), 0);
    EXPECT_EQ(Encode(p), kVersionRequest);
    EXPECT_EQ(p.checksum, 0x0058);
}

TEST(Codec, EscapedTimeStampFrame)
{
    byte payload[1] = {0x00};
    Packet p;
    // Serial 255 ends in 0xFF, which goes out as FF FC and makes the frame 17 bytes instead of 16.
    // The checksum is taken over the bytes before escaping: 0xFF + 0x43 + 1 + 1 = 0x144.
    ASSERT_EQ(MakePacketData(&p, 255, 0x43, 1, 0, 1, payload), 0);
    Bytes expected = {0xFB, 0x00, 0x00, 0x00, 0xFF, 0xFC, 0x43, 0x00, 0x01,
                      0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x44, 0xFE};
    EXPECT_EQ(Encode(p), expected);
    EXPECT_EQ(p.checksum, 0x0144);
}

TEST(Codec, EscapingTable)
{
    struct Case { byte in; Bytes wire; };
    // Only the two frame delimiters and 0xFF itself are escaped. 0xFC, 0xBB and 0xEE have a
    // special meaning only directly after 0xFF, so alone they pass unchanged in both directions.
    const Case cases[] = {
        {0xFF, {0xFF, 0xFC}}, {0xFB, {0xFF, 0xBB}}, {0xFE, {0xFF, 0xEE}},
        {0xFC, {0xFC}}, {0xBB, {0xBB}}, {0xEE, {0xEE}}, {0x00, {0x00}}, {0xFD, {0xFD}},
    };
    for (const Case &c : cases) {
        byte in[1] = {c.in};
        byte out[4] = {0, 0, 0, 0};
        int n = CopySendData(out, in, 1);
        ASSERT_EQ(n, static_cast<int>(c.wire.size())) << std::hex << int(c.in);
        EXPECT_EQ(Bytes(out, out + n), c.wire);
        byte back[4] = {0, 0, 0, 0};
        ASSERT_EQ(CopyRecvData(back, out, n), 1);
        EXPECT_EQ(back[0], c.in);
    }
}

TEST(Codec, CopyRecvDataExamples)
{
    struct Case { Bytes in; Bytes out; };
    // 0xFF counts as an escape only when 0xFC, 0xBB or 0xEE follows. In FF FF FC the first 0xFF is
    // followed by another 0xFF and is kept, then FF FC becomes the second 0xFF.
    const Case cases[] = {
        {{0xFF, 0x41}, {0xFF, 0x41}},
        {{0xFF, 0xFC}, {0xFF}},
        {{0xFF, 0xEE, 0xFF, 0xBB}, {0xFE, 0xFB}},
        {{0xFF, 0xFF, 0xFC}, {0xFF, 0xFF}},
        {{0x41, 0xFF}, {0x41, 0xFF}},  // a final 0xFF stays itself
        {{}, {}},
    };
    for (const Case &c : cases) {
        Bytes in = c.in;
        in.push_back(0xFC);  // must not be looked at: it is outside the range
        byte out[8];
        int n = CopyRecvData(out, in.data(), static_cast<int>(c.in.size()));
        EXPECT_EQ(Bytes(out, out + n), c.out);
    }
}

TEST(Codec, SizeGrowsByOnePerEscapedByte)
{
    for (byte special : {byte(0xFF), byte(0xFB), byte(0xFE)}) {
        Bytes payload(40, 0x10);
        Packet p;
        ASSERT_EQ(MakePacketData(&p, 7, 0x52, 1, 0, 40, payload.data()), 0);
        // Encode has to run before p.checksum is looked at below, since MakePacketData does not
        // set it.
        size_t plain = Encode(p).size();
        EXPECT_EQ(plain, 40u + 15u);
        payload[3] = special;
        payload[20] = special;
        ASSERT_EQ(MakePacketData(&p, 7, 0x52, 1, 0, 40, payload.data()), 0);
        size_t escaped = Encode(p).size();
        // The checksum must not need an escape itself for the count to hold.
        for (byte b : {byte(p.checksum >> 8), byte(p.checksum)})
            ASSERT_TRUE(b != 0xFF && b != 0xFB && b != 0xFE);
        EXPECT_EQ(escaped, plain + 2);
    }
}

// A payload of n bytes of filler whose checksum and header need no escapes;
// `specials` bytes of 0xFF at its start.
static Bytes FillerPayload(int n, int specials)
{
    // Filler values stop below 0xF0, so the filler never needs an escape and only the leading 0xFF
    // bytes do. The first value that also gives a harmless checksum wins; an empty result means
    // that none did, which callers must check.
    for (byte filler = 0x01; filler < 0xF0; ++filler) {
        Bytes payload(n, filler);
        for (int i = 0; i < specials; ++i)
            payload[i] = 0xFF;
        Packet p;
        MakePacketData(&p, 1, 0x41, 1, 0, static_cast<unsigned short>(n),
                       payload.data());
        // Serial 1, command 0x41, count 1, index 0 and the two length bytes. Callers must pack the
        // payload with these same header values, or the checksum found harmless here is not the
        // one in their frame.
        unsigned sum = 1 + 0x41 + 1 + (n >> 8) + (n & 0xFF);
        for (byte b : payload)
            sum += b;
        byte hi = static_cast<byte>(sum >> 8), lo = static_cast<byte>(sum);
        auto special = [](byte b) { return b == 0xFF || b == 0xFB || b == 0xFE; };
        // An escape in the checksum or in the length would add a byte and spoil the exact frame
        // sizes the callers count on. The remaining header bytes are fixed and need none.
        if (!special(hi) && !special(lo) && !special(byte(n >> 8)) &&
            !special(byte(n & 0xFF)))
            return payload;
    }
    return Bytes();
}

TEST(Codec, FrameOfExactly2076BytesIsAcceptedOneMoreByteIsRefused)
{
    // 2061 payload bytes without escapes fill the 2074 escaped body bytes.
    Bytes plain = FillerPayload(2061, 0);
    ASSERT_FALSE(plain.empty());
    Packet p;
    // 11 header bytes, 2061 payload bytes and 2 checksum bytes make 2074; the two delimiters bring
    // the frame to 2076.
    ASSERT_EQ(MakePacketData(&p, 1, 0x41, 1, 0, 2061, plain.data()), 0);
    Bytes frame = Encode(p);
    ASSERT_EQ(frame.size(), 2076u);
    EXPECT_EQ(frame.front(), 0xFB);
    EXPECT_EQ(frame.back(), 0xFE);

    // The same size reached with one escape: 2060 bytes, one of them 0xFF.
    Bytes oneEscape = FillerPayload(2060, 1);
    ASSERT_FALSE(oneEscape.empty());
    ASSERT_EQ(MakePacketData(&p, 1, 0x41, 1, 0, 2060, oneEscape.data()), 0);
    Bytes frame2 = Encode(p);
    ASSERT_EQ(frame2.size(), 2076u);

    // It decodes back to the same payload.
    Packet d;
    Bytes data(QV_FRAME_MAX, 0);
    // UnPack writes the payload through this pointer, so the buffer must be set beforehand.
    // QV_FRAME_MAX bytes are enough for whatever a frame can carry.
    d.data = data.data();
    ASSERT_EQ(UnPack(frame2.data(), static_cast<int>(frame2.size()), &d), 0);
    EXPECT_EQ(d.dataLength, 2060);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 2060), oneEscape);

    // One more escaped byte does not fit.
    Bytes twoEscapes = FillerPayload(2060, 2);
    ASSERT_FALSE(twoEscapes.empty());
    // 13 bytes of header and checksum, 2060 of payload and 2 added by escapes make 2075, one over
    // the limit. The 2062 plain bytes further down reach the same 2075 without an escape.
    ASSERT_EQ(MakePacketData(&p, 1, 0x41, 1, 0, 2060, twoEscapes.data()), 0);
    int r = 0;
    Encode(p, &r);
    EXPECT_EQ(r, -2);
    Bytes longer = FillerPayload(2062, 0);
    ASSERT_FALSE(longer.empty());
    ASSERT_EQ(MakePacketData(&p, 1, 0x41, 1, 0, 2062, longer.data()), 0);
    Encode(p, &r);
    EXPECT_EQ(r, -2);
}

TEST(Codec, PackRefusals)
{
    byte out[QV_FRAME_MAX];
    int len = 0;
    EXPECT_EQ(Pack(out, &len, nullptr), -1);

    Bytes big(QV_PAYLOAD_MAX + 1, 0x11);
    Packet p;
    // MakePacketData accepts a length above QV_PAYLOAD_MAX; the limit is enforced by Pack, with
    // -2. Missing pointers give -1.
    ASSERT_EQ(MakePacketData(&p, 1, 0x41, 1, 0, QV_PAYLOAD_MAX + 1, big.data()), 0);
    EXPECT_EQ(Pack(out, &len, &p), -2);
    // The buffer holds far fewer than 65535 bytes, so Pack has to refuse on the length before it
    // reads the payload.
    p.dataLength = 65535;
    EXPECT_EQ(Pack(out, &len, &p), -2);

    // A packet filled by hand with a length but no data.
    p.data = nullptr;
    p.dataLength = 5;
    EXPECT_EQ(Pack(out, &len, &p), -1);
    // A null data pointer is an error only together with a length. With length 0 it gives the
    // smallest frame, 15 bytes.
    p.dataLength = 0;
    EXPECT_EQ(Pack(out, &len, &p), 15);
    EXPECT_EQ(Pack(nullptr, &len, &p), -1);
    EXPECT_EQ(Pack(out, nullptr, &p), -1);
}

TEST(Codec, CopySendDataLimit)
{
    Bytes in(2074, 0x11);
    Bytes out(2100, 0xAA);
    EXPECT_EQ(CopySendData(out.data(), in.data(), 2074), 2074);
    in.push_back(0x11);
    // Filled again so that the check of byte 2074 judges this call and not the one before.
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_EQ(CopySendData(out.data(), in.data(), 2075), -1);
    EXPECT_EQ(out[2074], 0xAA) << "wrote behind 2074 bytes";
    // An escape that would end at byte 2075.
    Bytes esc(2073, 0x11);
    // 2073 plain bytes leave room for one more, but 0xFE needs two. The second would land at index
    // 2074, which must stay untouched.
    esc.push_back(0xFE);
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_EQ(CopySendData(out.data(), esc.data(), 2074), -1);
    EXPECT_EQ(out[2074], 0xAA);
    EXPECT_EQ(CopySendData(out.data(), in.data(), -1), -1);
    EXPECT_EQ(CopySendData(out.data(), in.data(), 0), 0);
}

TEST(Codec, CopyRecvDataNeverWritesMoreThanAFrame)
{
    Bytes in(3000, 0x22);
    Bytes out(3100, 0xAA);
    // Input that is too long is cut at QV_FRAME_MAX and not reported as an error. A negative
    // length or a null target gives 0 here, whereas CopySendData answers a negative length with
    // -1.
    EXPECT_EQ(CopyRecvData(out.data(), in.data(), 3000), QV_FRAME_MAX);
    EXPECT_EQ(out[QV_FRAME_MAX], 0xAA);
    EXPECT_EQ(CopyRecvData(out.data(), in.data(), -5), 0);
    EXPECT_EQ(CopyRecvData(nullptr, in.data(), 10), 0);
}

TEST(Codec, UnPackVersionRequest)
{
    Bytes f = kVersionRequest;
    Packet p;
    // A frame without payload can be unpacked with no data buffer.
    p.data = nullptr;
    ASSERT_EQ(UnPack(f.data(), 15, &p), 0);
    EXPECT_EQ(p.timeStamp, 1u);
    EXPECT_EQ(p.command, 0x56);
    EXPECT_EQ(p.packetCount, 1);
    EXPECT_EQ(p.packetIndex, 0);
    EXPECT_EQ(p.dataLength, 0);
    EXPECT_EQ(p.checksum, 0x0058);
}

TEST(Codec, UnPackEscapedFrameWithPayload)
{
    Bytes f = {0xFB, 0x00, 0x00, 0x00, 0xFF, 0xFC, 0x43, 0x00, 0x01,
               0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x44, 0xFE};
    // The 0x77 filler shows that UnPack stores dataLength bytes and no more; the checksum bytes
    // that follow the payload must not end up in the buffer.
    byte data[4] = {0x77, 0x77, 0x77, 0x77};
    Packet p;
    p.data = data;
    ASSERT_EQ(UnPack(f.data(), static_cast<int>(f.size()), &p), 0);
    EXPECT_EQ(p.timeStamp, 255u);
    EXPECT_EQ(p.command, 0x43);
    EXPECT_EQ(p.dataLength, 1);
    EXPECT_EQ(data[0], 0x00);
    EXPECT_EQ(data[1], 0x77);
}

// The version request with header bytes changed and the checksum set to
// the sum of the new body (or left as it was).
static Bytes Modified(int offset, byte value, bool fixChecksum)
{
    Bytes f = kVersionRequest;
    // offset counts from the byte after 0xFB: 0 to 3 serial, 4 command, 5 and 6 count, 7 and 8
    // index, 9 and 10 length. The result is not escaped, so neither value nor the new checksum may
    // be 0xFF, 0xFB or 0xFE.
    f[1 + offset] = value;
    if (fixChecksum) {
        unsigned sum = 0;
        for (int i = 1; i <= 11; ++i)
            sum += f[i];
        f[12] = static_cast<byte>(sum >> 8);
        f[13] = static_cast<byte>(sum);
    }
    return f;
}

TEST(Codec, UnPackResultOrder)
{
    struct Case { const char *what; Bytes frame; int result; };
    Bytes lengthAndCount = Modified(10, 0x01, false);  // dataLength 1
    lengthAndCount[1 + 6] = 0x00;                     // packetCount 0
    {
        // The two changes cancel out in the sum: count drops by 1 and length rises by 1, so the
        // checksum is 0x58 again.
        unsigned sum = 0;
        for (int i = 1; i <= 11; ++i)
            sum += lengthAndCount[i];
        lengthAndCount[12] = byte(sum >> 8);
        lengthAndCount[13] = byte(sum);
    }
    Bytes allThree = lengthAndCount;
    allThree[13] ^= 0x01;
    Bytes badSum = kVersionRequest;
    badSum[13] = 0x59;
    // When several things are wrong, the first check decides: checksum (5), then length against
    // the bytes present (4), then count and index (3). An index must be below the count, so index
    // 1 of 1 fails.
    const Case cases[] = {
        {"checksum changed", badSum, 5},
        {"dataLength 1, checksum fixed", Modified(10, 0x01, true), 4},
        {"packetCount 0, checksum fixed", Modified(6, 0x00, true), 3},
        {"packetIndex 1 of 1, checksum fixed", Modified(8, 0x01, true), 3},
        {"length and count wrong", lengthAndCount, 4},
        {"all three wrong", allThree, 5},
    };
    for (const Case &c : cases) {
        Bytes f = c.frame;
        Packet p;
        p.data = nullptr;
        EXPECT_EQ(UnPack(f.data(), static_cast<int>(f.size()), &p), c.result) << c.what;
    }
    // The header is stored before the checks.
    Bytes f = Modified(6, 0x00, true);
    Packet p;
    p.data = nullptr;
    ASSERT_EQ(UnPack(f.data(), 15, &p), 3);
    EXPECT_EQ(p.command, 0x56);
    EXPECT_EQ(p.timeStamp, 1u);
    EXPECT_EQ(p.packetCount, 0);
}

TEST(Codec, UnPackRefusesShortAndLongInput)
{
    Bytes f = kVersionRequest;
    Packet p;
    p.data = nullptr;
    // One byte less than the smallest frame.
    EXPECT_EQ(UnPack(f.data(), 14, &p), -1);
    EXPECT_EQ(UnPack(f.data(), 0, &p), -1);
    EXPECT_EQ(UnPack(f.data(), -3, &p), -1);
    EXPECT_EQ(UnPack(nullptr, 15, &p), -1);
    EXPECT_EQ(UnPack(f.data(), 15, nullptr), -1);
    Bytes big(QV_FRAME_MAX + 1, 0x11);
    // With correct delimiters in place, the size of 2077 bytes is what must make UnPack refuse.
    big.front() = 0xFB;
    big.back() = 0xFE;
    EXPECT_EQ(UnPack(big.data(), static_cast<int>(big.size()), &p), -1);
    Bytes huge(100000, 0xFF);
    EXPECT_EQ(UnPack(huge.data(), static_cast<int>(huge.size()), &p), -1);
}

TEST(Codec, UnPackOfArbitraryBytesIsSafe)
{
    // A fixed seed gives the same bytes in each run, so a failing length can be repeated.
    std::mt19937 rng(1234);
    // About half of the input comes from these delimiters, escape partners and small numbers,
    // which makes escapes and plausible headers far more frequent than purely random bytes would.
    const byte alphabet[] = {0xFF, 0xFB, 0xFE, 0xFC, 0xBB, 0xEE, 0x00, 0x01, 0x41};
    Bytes data(QV_FRAME_MAX, 0);
    for (int length = 0; length <= QV_FRAME_MAX + 10; ++length) {
        Bytes f(length + 1);  // +1: room for the vector even at length 0
        for (byte &b : f)
            b = (rng() & 1) ? alphabet[rng() % sizeof alphabet] : byte(rng());
        Packet p;
        p.data = data.data();
        int r = UnPack(f.data(), length, &p);
        EXPECT_TRUE(r == -1 || r == 0 || r == 3 || r == 4 || r == 5)
            << "length " << length << " result " << r;
        if (length <= 14 || length > QV_FRAME_MAX)
            EXPECT_EQ(r, -1);
    }
}

TEST(Codec, RoundTripAllByteValues)
{
    Bytes payload(256);
    for (int i = 0; i < 256; ++i)
        payload[i] = static_cast<byte>(i);
    Packet p;
    // Eight of the eleven header bytes need an escape, as do three of the 256 payload bytes. Index
    // 0xFFFA is just below count 0xFFFB, so UnPack's check of the two still passes.
    ASSERT_EQ(MakePacketData(&p, 0xFBFEFFFFu, 0xFE, 0xFFFB, 0xFFFA, 256,
                             payload.data()), 0);
    Bytes frame = Encode(p);
    ASSERT_FALSE(frame.empty());
    Bytes data(QV_FRAME_MAX, 0);
    Packet d;
    d.data = data.data();
    ASSERT_EQ(UnPack(frame.data(), static_cast<int>(frame.size()), &d), 0);
    EXPECT_EQ(d.timeStamp, 0xFBFEFFFFu);
    EXPECT_EQ(d.command, 0xFE);
    EXPECT_EQ(d.packetCount, 0xFFFB);
    EXPECT_EQ(d.packetIndex, 0xFFFA);
    EXPECT_EQ(d.checksum, p.checksum);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 256), payload);
}

TEST(Codec, MakePacketData)
{
    byte payload[3] = {1, 2, 3};
    Packet p;
    p.checksum = 0x1234;
    EXPECT_EQ(MakePacketData(nullptr, 1, 0x41, 1, 0, 0, nullptr), -1);
    EXPECT_EQ(MakePacketData(&p, 1, 0x41, 1, 0, 3, nullptr), -1);
    // No payload pointer is needed when the length is 0; with length 3 the call above is refused.
    EXPECT_EQ(MakePacketData(&p, 1, 0x41, 1, 0, 0, nullptr), 0);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(MakePacketData(&p, 9, 0x52, 2, 1, 3, payload), 0);
    EXPECT_EQ(p.timeStamp, 9u);
    EXPECT_EQ(p.command, 0x52);
    EXPECT_EQ(p.packetCount, 2);
    EXPECT_EQ(p.packetIndex, 1);
    EXPECT_EQ(p.dataLength, 3);
    // The packet keeps the caller's pointer and makes no copy, so the payload must stay alive
    // until the packet has been packed.
    EXPECT_EQ(p.data, payload);
    EXPECT_EQ(p.checksum, 0x1234);  // untouched
}

TEST(Codec, NextTimeStampGivesEveryThreadItsOwnSerial)
{
    unsigned first = NextTimeStamp();
    EXPECT_EQ(NextTimeStamp(), first + 1);
    // g_TimeStamp holds the serial handed out last, not the next one.
    EXPECT_EQ(g_TimeStamp.load(), first + 1);

    // Sized before the threads start and not resized afterwards; each thread appends only to its
    // own inner vector, so no lock is needed.
    std::vector<std::vector<unsigned>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 5000; ++i)
                seen[t].push_back(NextTimeStamp());
        });
    for (auto &th : threads)
        th.join();
    std::set<unsigned> all;
    for (auto &v : seen)
        all.insert(v.begin(), v.end());
    // The set drops duplicates, so 4 times 5000 distinct values mean that no serial was given
    // twice. With first and first + 1 already used, the values must run from first + 2 to first +
    // 20001 without a gap.
    EXPECT_EQ(all.size(), 20000u);
    EXPECT_EQ(*all.begin(), first + 2);
    EXPECT_EQ(*all.rbegin(), first + 20001);
}
