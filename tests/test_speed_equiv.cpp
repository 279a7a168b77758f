// The receive path's memchr-based searches and decoder against plain
// byte-by-byte reference versions written here: same results, same output
// bytes, same console texts, same carried-over bytes, for random input rich
// in the bytes that matter (0xFB, 0xFE, 0xFF, escape seconds, marker bytes).
#include "server_fixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// ---- references ------------------------------------------------------------------

int RefJpegEnd(const uint8_t *d, int length)
{
    if (d == nullptr || length <= 4)
        return -1;
    if (d[0] != 0xFF || d[1] != 0xD8 || d[2] != 0xFF)
        return -1;
    for (int i = 3; i < length - 1; ++i)
        if (d[i] == 0xFF && d[i + 1] == 0xD9)
            return i + 2;
    return -1;
}

int RefTailEnd(const uint8_t *d, int length, int from)
{
    if (d == nullptr || length <= 0 || from < 0)
        return -1;
    for (int i = from; i < length - 6; ++i)
        if (memcmp(d + i, "QVIMAGE", 7) == 0)
            return i + 7;
    return -1;
}

int RefUnescape(uint8_t *out, int room, const uint8_t *in, int length, bool peek)
{
    int n = 0, i = 0;
    while (i < length && n < room) {
        uint8_t b = in[i];
        if (b == 0xFF && (i + 1 < length || peek)) {
            uint8_t x = in[i + 1];
            if (x == 0xFC || x == 0xBB || x == 0xEE) {
                out[n++] = x == 0xFC ? 0xFF : (x == 0xBB ? 0xFB : 0xFE);
                i += 2;
                continue;
            }
        }
        out[n++] = b;
        ++i;
    }
    return n;
}

int RefUnPack(const uint8_t *frame, int length, Packet *p)
{
    if (p == nullptr || frame == nullptr || length <= 14 || length > QV_FRAME_MAX)
        return -1;
    uint8_t body[QV_FRAME_MAX] = {};
    int n = RefUnescape(body, sizeof body, frame + 1, length - 2, true);
    p->timeStamp = (unsigned)body[0] << 24 | (unsigned)body[1] << 16 |
                   (unsigned)body[2] << 8 | body[3];
    p->command = body[4];
    p->packetCount = static_cast<unsigned short>(body[5] << 8 | body[6]);
    p->packetIndex = static_cast<unsigned short>(body[7] << 8 | body[8]);
    p->dataLength = static_cast<unsigned short>(body[9] << 8 | body[10]);
    p->checksum = static_cast<unsigned short>(body[n - 2] << 8 | body[n - 1]);
    unsigned short sum = 0;
    for (int i = 0; i < n - 2; ++i)
        sum = static_cast<unsigned short>(sum + body[i]);
    if (sum != p->checksum)
        return 5;
    if (p->dataLength != n - 13)
        return 4;
    if (p->packetIndex >= p->packetCount)
        return 3;
    if (p->dataLength != 0 && p->data != nullptr)
        memcpy(p->data, body + 11, p->dataLength);
    return 0;
}

// The reassembly as a byte loop over pending bytes plus each 8303-byte
// piece; dispatch of frames whose command has no handler, as console text.
struct RefStream {
    std::string ip;
    Bytes pending;
    std::string console;

    int Frame(const uint8_t *f, int length)
    {
        char line[128];
        if (length <= 2) {
            snprintf(line, sizeof line, "msg CommandLength<=2,%d\n", length);
            console += line;
            return 1;   // result unchanged
        }
        if (length > QV_FRAME_MAX - 1) {
            snprintf(line, sizeof line, "msg CommandLength>200,%d\n", length);
            console += line;
            return 1;
        }
        Packet p = {};
        uint8_t data[QV_FRAME_MAX];
        p.data = data;
        if (RefUnPack(f, length, &p) != 0)
            return -1;
        snprintf(line, sizeof line, "%s : other command:%c\n", ip.c_str(), p.command);
        console += line;
        return 0;
    }

    int Chunk(const uint8_t *in, int count, int result)
    {
        Bytes buf = pending;
        buf.insert(buf.end(), in, in + count);
        pending.clear();
        long start = -1;
        for (size_t i = 0; i < buf.size(); ++i) {
            if (buf[i] == 0xFB) {
                start = static_cast<long>(i);
            } else if (buf[i] == 0xFE && start >= 0) {
                int r = Frame(&buf[start], static_cast<int>(i - start + 1));
                if (r != 1)
                    result = r;
                start = -1;
            }
        }
        if (start >= 0 && buf.size() - start <= QV_FRAME_MAX - 1)
            pending.assign(buf.begin() + start, buf.end());
        return result;
    }

    int Deliver(const Bytes &bytes)
    {
        int result = 0;
        size_t done = 0;
        do {
            size_t part = std::min<size_t>(bytes.size() - done, 8303);
            result = Chunk(bytes.data() + done, static_cast<int>(part), result);
            done += part;
        } while (done < bytes.size());
        return result;
    }
};

// ---- random input ------------------------------------------------------------------

const uint8_t kHot[] = {0xFB, 0xFE, 0xFF, 0xFC, 0xBB, 0xEE, 0x00, 0xD8, 0xD9,
                        'Q', 'V', 'I', 'M', 'A', 'G', 'E'};

uint8_t HotByte(std::mt19937 &rng, int hotPercent)
{
    if (static_cast<int>(rng() % 100) < hotPercent)
        return kHot[rng() % sizeof kHot];
    return static_cast<uint8_t>(rng());
}

Bytes HotBytes(std::mt19937 &rng, size_t n, int hotPercent)
{
    Bytes b(n);
    for (auto &x : b)
        x = HotByte(rng, hotPercent);
    return b;
}

// Encodes a frame whose header may announce a wrong payload length.
Bytes Encode(uint32_t ts, uint8_t command, uint16_t count, uint16_t index,
             uint16_t declared, const Bytes &payload)
{
    Bytes body = {static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                  static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), command,
                  static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count),
                  static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index),
                  static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)};
    body.insert(body.end(), payload.begin(), payload.end());
    unsigned short sum = 0;
    for (uint8_t b : body)
        sum = static_cast<unsigned short>(sum + b);
    body.push_back(static_cast<uint8_t>(sum >> 8));
    body.push_back(static_cast<uint8_t>(sum));
    Bytes w = {0xFB};
    for (uint8_t b : body) {
        if (b == 0xFF || b == 0xFB || b == 0xFE) {
            w.push_back(0xFF);
            w.push_back(b == 0xFF ? 0xFC : (b == 0xFB ? 0xBB : 0xEE));
        } else {
            w.push_back(b);
        }
    }
    w.push_back(0xFE);
    return w;
}

// A frame of a command without a handler ('a' to 'z'), sometimes refused
// (index beyond count, wrong length) or damaged.
Bytes StreamFrame(std::mt19937 &rng, uint32_t ts)
{
    uint8_t command = static_cast<uint8_t>('a' + rng() % 26);
    uint16_t count = static_cast<uint16_t>(1 + rng() % 4);
    uint16_t index = static_cast<uint16_t>(rng() % 5);   // sometimes >= count
    size_t n = rng() % 4 == 0 ? rng() % 1100 : rng() % 40;
    Bytes payload = HotBytes(rng, n, 20);
    uint16_t declared = static_cast<uint16_t>(n);
    if (rng() % 8 == 0)
        declared = static_cast<uint16_t>(declared + 1 + rng() % 3);
    Bytes w = Encode(ts, command, count, index, declared, payload);
    switch (rng() % 8) {
    case 0: w[1 + rng() % (w.size() - 2)] ^= static_cast<uint8_t>(1 + rng() % 255); break;
    case 1: w.resize(1 + rng() % w.size()); break;   // cut short
    default: break;
    }
    return w;
}

Bytes RandomStream(std::mt19937 &rng)
{
    Bytes s;
    uint32_t ts = 1;
    size_t target = 1 + rng() % 30000;
    while (s.size() < target) {
        Bytes part;
        switch (rng() % 10) {
        case 0: part = HotBytes(rng, rng() % 30, 60); break;
        case 1: part = {0xFB, 0xFE}; break;
        case 2: part = {0xFB, HotByte(rng, 0), 0xFE}; break;
        case 3: {   // a frame too long to be taken, or one just long enough
            part = HotBytes(rng, 2070 + rng() % 20, 0);
            for (auto &x : part)
                if (x == 0xFB || x == 0xFE)
                    x = 0x11;
            part.front() = 0xFB;
            part.back() = 0xFE;
            break;
        }
        default: part = StreamFrame(rng, ts++); break;
        }
        s.insert(s.end(), part.begin(), part.end());
    }
    return s;
}

class SpeedEquiv : public ::testing::Test {
protected:
    void SetUp() override { ResetLibraryState(); }
    void TearDown() override { ResetLibraryState(); }
};

// ---- tests ----------------------------------------------------------------------

TEST(SpeedEquivScan, JpegEndAndMarkMatchTheByteLoops)
{
    std::mt19937 rng(4711);
    for (int round = 0; round < 20000; ++round) {
        int length = static_cast<int>(rng() % (round % 10 == 0 ? 5000 : 80));
        Bytes d = HotBytes(rng, length, 70);
        if (length >= 3 && rng() % 4 != 0) {
            d[0] = 0xFF;
            d[1] = 0xD8;
            d[2] = 0xFF;
        }
        if (length >= 10 && rng() % 3 == 0)
            memcpy(&d[rng() % (length - 6)], "QVIMAGE", 7);
        // An exact-size copy, so that a read beyond length is out of bounds.
        std::vector<uint8_t> exact(d.begin(), d.end());
        uint8_t *p = exact.empty() ? nullptr : exact.data();
        SCOPED_TRACE("round " + std::to_string(round));
        if (p == nullptr)
            continue;
        ASSERT_EQ(RefJpegEnd(p, length), JPEGTailInfo_GetJPEGEndAddr(p, length));
        int from = static_cast<int>(rng() % (length + 4)) - 2;
        ASSERT_EQ(RefTailEnd(p, length, from),
                  JPEGTailInfo_GetTailInfoEndAddr(p, length, from));
        // Shorter lengths on the same bytes: nothing beyond them counts.
        int shorter = static_cast<int>(rng() % (length + 1));
        ASSERT_EQ(RefJpegEnd(p, shorter), JPEGTailInfo_GetJPEGEndAddr(p, shorter));
        ASSERT_EQ(RefTailEnd(p, shorter, from),
                  JPEGTailInfo_GetTailInfoEndAddr(p, shorter, from));
    }
}

TEST(SpeedEquivCodec, CopyRecvDataMatchesTheByteLoop)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 20000; ++round) {
        int length = static_cast<int>(rng() % (round % 20 == 0 ? 4500 : 60));
        Bytes in = HotBytes(rng, length, static_cast<int>(rng() % 101));
        Bytes got(QV_FRAME_MAX + 8, 0xA5), want(QV_FRAME_MAX + 8, 0xA5);
        int w = RefUnescape(want.data(), QV_FRAME_MAX, in.data(), length, false);
        int g = CopyRecvData(got.data(), length ? in.data() : nullptr, length);
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(length > 0 ? w : 0, g);
        ASSERT_EQ(want, got);
    }
}

TEST(SpeedEquivCodec, UnPackMatchesTheReference)
{
    std::mt19937 rng(2024);
    int results[6] = {};
    for (int round = 0; round < 30000; ++round) {
        Bytes f;
        if (rng() % 4 == 0) {
            // Short and dense with escapes: bodies of fewer than 13 bytes.
            f = {0xFB};
            size_t pairs = 7 + rng() % 14;
            for (size_t k = 0; k < pairs; ++k) {
                f.push_back(rng() % 6 == 0 ? static_cast<uint8_t>(rng()) : 0xFF);
                f.push_back(kHot[rng() % 6]);
            }
            f.push_back(0xFE);
        } else if (rng() % 2 == 0) {
            f = StreamFrame(rng, static_cast<uint32_t>(rng()));
        } else {
            f = HotBytes(rng, rng() % 2200, static_cast<int>(rng() % 101));
            if (!f.empty() && rng() % 2 == 0)
                f.back() = 0xFE;
        }
        int length = static_cast<int>(f.size());
        Packet want = {}, got = {};
        Bytes wantData(QV_FRAME_MAX, 0x5C), gotData(QV_FRAME_MAX, 0x5C);
        want.data = wantData.data();
        got.data = gotData.data();
        int w = RefUnPack(f.empty() ? nullptr : f.data(), length, &want);
        int g = UnPack(f.empty() ? nullptr : f.data(), length, &got);
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(w, g);
        if (w >= 0 && w <= 5)
            ++results[w];
        ASSERT_EQ(want.timeStamp, got.timeStamp);
        ASSERT_EQ(want.command, got.command);
        ASSERT_EQ(want.packetCount, got.packetCount);
        ASSERT_EQ(want.packetIndex, got.packetIndex);
        ASSERT_EQ(want.dataLength, got.dataLength);
        ASSERT_EQ(want.checksum, got.checksum);
        ASSERT_EQ(wantData, gotData);
    }
    // Every result was reached.
    EXPECT_GT(results[0], 100);
    EXPECT_GT(results[3], 100);
    EXPECT_GT(results[4], 100);
    EXPECT_GT(results[5], 100);
}

TEST_F(SpeedEquiv, ReassemblyMatchesTheByteLoop)
{
    std::mt19937 rng(777);
    int dispatched = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        FakeCamera cam("127.0.0.9");
        RefStream ref;
        ref.ip = cam.Record()->ipAddress;
        Bytes stream = RandomStream(rng);
        std::string console;
        {
            StdoutCapture capture;
            size_t done = 0;
            while (done < stream.size()) {
                size_t n = rng() % 3 == 0 ? 1 + rng() % 20 : 1 + rng() % 20000;
                n = std::min(n, stream.size() - done);
                Bytes piece(stream.begin() + done, stream.begin() + done + n);
                done += n;
                int want = ref.Deliver(piece);
                int got = cam.Deliver(piece);
                ASSERT_EQ(want, got) << "at byte " << done;
                _IPCAMInfo *r = cam.Record();
                ASSERT_EQ(static_cast<int>(ref.pending.size()), r->pendingLength);
                ASSERT_EQ(ref.pending, Bytes(r->pendingBytes, r->pendingBytes + r->pendingLength));
            }
            console = capture.Text();
        }
        if (ref.console.find("other command") != std::string::npos)
            ++dispatched;
        ASSERT_EQ(ref.console, console);
    }
    EXPECT_GT(dispatched, 40);
}

}  // namespace

namespace {

// Unfinished frames around the carry-over bound, alone and behind other
// pending bytes, then finished by the next chunk.
TEST_F(SpeedEquiv, CarryOverBoundMatchesTheByteLoop)
{
    for (int length = 2070; length <= 2080; ++length) {
        for (int split = 0; split < 3; ++split) {
            SCOPED_TRACE("length " + std::to_string(length) + " split " +
                         std::to_string(split));
            FakeCamera cam("127.0.0.9");
            RefStream ref;
            ref.ip = cam.Record()->ipAddress;
            Bytes open(length, 0x22);
            open[0] = 0xFB;
            Bytes first(open.begin(), open.begin() + (split == 0 ? length : length / 2));
            Bytes second(open.begin() + first.size(), open.end());
            Bytes last = {0x33, 0xFE};
            Bytes tail = Encode(7, 'q', 1, 0, 3, {1, 2, 3});
            last.insert(last.end(), tail.begin(), tail.end());
            std::string console;
            {
                StdoutCapture capture;
                for (const Bytes *piece : {&first, &second, &last}) {
                    if (piece->empty() && split == 0)
                        continue;
                    ASSERT_EQ(ref.Deliver(*piece), cam.Deliver(*piece));
                    ASSERT_EQ(static_cast<int>(ref.pending.size()),
                              cam.Record()->pendingLength);
                }
                console = capture.Text();
            }
            EXPECT_EQ(ref.console, console);
            EXPECT_NE(std::string::npos, console.find("other command:q"));
        }
    }
}

}  // namespace
