// The receive path's fast searches and decoders against plain byte-by-byte
// reference versions written here: same results, same output bytes, same
// console texts, same carried-over bytes, for random input rich in the
// bytes that matter (0xFB, 0xFE, 0xFF, escape seconds, marker bytes).  The
// codec tests run once with each form the CPU check can choose (the plain
// byte loops forced, then the check's own choice), and pictures assembled
// in reused buffers are compared with pictures assembled in fresh zeroed
// ones.
#include "server_fixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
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

// Parameter: the highest form allowed (0 the plain byte loops, 1 SSE2), or
// -1 for the CPU check's choice (AVX2 where there is one).
class SpeedEquivCodec : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { Codec_LimitLevel(GetParam()); }
    void TearDown() override { Codec_LimitLevel(-1); }
};

class SpeedEquiv : public SpeedEquivCodec {
protected:
    void SetUp() override
    {
        SpeedEquivCodec::SetUp();
        ResetLibraryState();
    }
    void TearDown() override
    {
        ResetLibraryState();
        SpeedEquivCodec::TearDown();
    }
};

std::string FormName(const ::testing::TestParamInfo<int> &info)
{
    return info.param == 0 ? "Plain" : (info.param == 1 ? "Sse2" : "Chosen");
}

// ---- tests ----------------------------------------------------------------------

TEST_P(SpeedEquivCodec, JpegEndAndMarkMatchTheByteLoops)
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

TEST_P(SpeedEquivCodec, CopyRecvDataMatchesTheByteLoop)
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

TEST_P(SpeedEquivCodec, UnPackMatchesTheReference)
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

TEST_P(SpeedEquiv, ReassemblyMatchesTheByteLoop)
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

// The receive loop hands over what one receive got, up to many times the
// 8303 bytes DealCommand takes at a time: the same frames in the same order,
// the same bytes kept for later, as when DealCommand handles it piece by
// piece.  Only the report of a frame too long to be taken may differ (cut
// into pieces, some of those are dropped silently).
std::string WithoutLongFrameReports(const std::string &text)
{
    std::string out, line;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        line = text.substr(at, end - at);
        if (line.find("CommandLength>200") == std::string::npos)
            out += line;
        at = end;
    }
    return out;
}

TEST_P(SpeedEquiv, OneLargeReceiveMatchesItsPiecesHandledAlone)
{
    std::mt19937 rng(8303);
    int dispatched = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Bytes stream = RandomStream(rng);
        std::vector<Bytes> receives;
        for (size_t done = 0; done < stream.size();) {
            size_t n = rng() % 4 == 0 ? 1 + rng() % 8303 : 1 + rng() % 70000;
            n = std::min(n, stream.size() - done);
            receives.emplace_back(stream.begin() + done, stream.begin() + done + n);
            done += n;
        }
        std::string text[2];
        std::vector<Bytes> pending[2];
        for (int mode = 0; mode < 2; ++mode) {
            FakeCamera cam("127.0.0.9");
            StdoutCapture capture;
            for (const Bytes &got : receives) {
                if (mode == 0)
                    cam.Deliver(got);   // DealCommand: in pieces of 8303 bytes
                else
                    DealReceived(got.data(), static_cast<int>(got.size()), cam.Record());
                _IPCAMInfo *r = cam.Record();
                pending[mode].emplace_back(r->pendingBytes, r->pendingBytes + r->pendingLength);
            }
            text[mode] = WithoutLongFrameReports(capture.Text());
        }
        ASSERT_EQ(pending[0], pending[1]);
        ASSERT_EQ(text[0], text[1]);
        if (text[0].find("other command") != std::string::npos)
            ++dispatched;
    }
    EXPECT_GT(dispatched, 40);
}

// Unfinished frames around the carry-over bound, alone and behind other
// pending bytes, then finished by the next chunk.
TEST_P(SpeedEquiv, CarryOverBoundMatchesTheByteLoop)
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

namespace {

INSTANTIATE_TEST_SUITE_P(Forms, SpeedEquivCodec, ::testing::Values(0, 1, -1), FormName);
INSTANTIATE_TEST_SUITE_P(Forms, SpeedEquiv, ::testing::Values(0, 1, -1), FormName);

// The check chooses the best form the processor has, so that the runs
// above test every form this machine can run: "Plain" the byte loops,
// "Sse2" the SSE2 forms, "Chosen" the AVX2 ones where there are.
TEST(SpeedEquivChoice, TheProcessorsBestFormIsChosen)
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_cpu_init();
    int best = __builtin_cpu_supports("avx2") ? 2 : (__builtin_cpu_supports("sse2") ? 1 : 0);
    EXPECT_EQ(best, Codec_Level());
    Codec_LimitLevel(1);
    EXPECT_EQ(std::min(best, 1), Codec_Level());
#else
    EXPECT_EQ(0, Codec_Level());
#endif
    Codec_LimitLevel(0);
    EXPECT_EQ(0, Codec_Level());
    Codec_LimitLevel(-1);
}

// ---- the byte loops one by one ---------------------------------------------------

// Decodes from p until a start or end byte, stop, or an 0xFF right before
// stop.
const uint8_t *RefDecodeRun(const uint8_t *p, const uint8_t *stop, Bytes *out,
                            unsigned int *sum)
{
    *sum = 0;
    out->clear();
    while (p < stop) {
        uint8_t b = *p;
        if (b == 0xFB || b == 0xFE)
            break;
        if (b == 0xFF) {
            if (p + 1 >= stop)
                break;
            uint8_t x = p[1];
            if (x == 0xFC || x == 0xBB || x == 0xEE) {
                b = x == 0xFC ? 0xFF : (x == 0xBB ? 0xFB : 0xFE);
                ++p;
            }
        }
        out->push_back(b);
        *sum += b;
        ++p;
    }
    return p;
}

TEST_P(SpeedEquivCodec, DecodeRunSumAndSearchesMatchTheByteLoops)
{
    std::mt19937 rng(31337 + GetParam() + 1);
    int stops[3] = {};   // at an end byte, a start byte, the stop
    int pairs = 0;       // runs with a JPEG end marker in their output
    for (int round = 0; round < 40000; ++round) {
        int length = static_cast<int>(rng() % (round % 16 == 0 ? 2200 : 90));
        // Escapes common, start and end bytes rare or absent, so that long
        // runs reach the stop.
        Bytes in = HotBytes(rng, length, static_cast<int>(rng() % 60));
        if (rng() % 2 == 0)
            for (auto &x : in)
                if ((x == 0xFB || x == 0xFE) && rng() % 8 != 0)
                    x = 0xFF;
        // JPEG end markers, escaped (FF FC D9) or not (FF D9).
        for (int k = static_cast<int>(rng() % 3); k > 0 && length >= 3; --k) {
            size_t at = rng() % (length - 2);
            in[at] = 0xFF;
            in[at + 1] = rng() % 2 ? 0xFC : 0xD9;
            in[at + 2] = 0xD9;
        }
        // Exact-size copies: a read or write beyond them is out of bounds.
        std::vector<uint8_t> exact(in.begin(), in.end());
        const uint8_t *base = exact.data();
        int a = length ? static_cast<int>(rng() % (length + 1)) : 0;
        int b = a + static_cast<int>(rng() % (length - a + 1));
        SCOPED_TRACE("round " + std::to_string(round) + " from " + std::to_string(a) +
                     " stop " + std::to_string(b));
        Bytes want;
        unsigned int wantSum = 0;
        const uint8_t *wantAt = RefDecodeRun(base + a, base + b, &want, &wantSum);
        std::vector<uint8_t> out(b - a);
        int n = -1;
        unsigned int sum = 0;
        int pairFrom = static_cast<int>(rng() % 14);
        int wantPair = -1;
        for (int i = pairFrom; i + 1 < static_cast<int>(want.size()) && wantPair < 0; ++i)
            if (want[i] == 0xFF && want[i + 1] == 0xD9)
                wantPair = i;
        pairs += wantPair >= 0;
        int pair = -3;
        const uint8_t *at =
            Codec_DecodeRun(base + a, base + b, out.data(), &n, &sum, pairFrom, &pair);
        ASSERT_EQ(wantPair, pair);
        ASSERT_EQ(wantAt - base, at - base);
        ASSERT_EQ(static_cast<int>(want.size()), n);
        ASSERT_EQ(wantSum, sum);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin()));

        // A header decoded alone, then the rest: the same bytes, the same
        // stop, as the one run.
        int wantHead = static_cast<int>(rng() % 14);
        int head = -1, rest = -1;
        unsigned int headSum = 0, restSum = 0;
        std::vector<uint8_t> split(b - a + 1, 0x5C);
        const uint8_t *mid =
            Codec_DecodeHead(base + a, base + b, split.data(), wantHead, &head, &headSum);
        ASSERT_EQ(std::min<int>(wantHead, static_cast<int>(want.size())), head);
        if (head < wantHead)
            ASSERT_EQ(wantAt - base, mid - base);
        const uint8_t *after = Codec_DecodeRun(mid, base + b, split.data() + head, &rest,
                                               &restSum, 0, &pair);
        ASSERT_EQ(wantAt - base, after - base);
        ASSERT_EQ(static_cast<int>(want.size()), head + rest);
        ASSERT_EQ(wantSum, headSum + restSum);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), split.begin()));
        if (at == base + b)
            ++stops[2];
        else if (*at == 0xFE)
            ++stops[0];
        else if (*at == 0xFB)
            ++stops[1];

        unsigned int refSum = 0;
        for (int i = a; i < b; ++i)
            refSum += base[i];
        ASSERT_EQ(refSum, Codec_Sum(base + a, b - a));
        const uint8_t *refFound = nullptr;
        for (int i = a; i < b && refFound == nullptr; ++i)
            if (base[i] == 0xFB || base[i] == 0xFE)
                refFound = base + i;
        ASSERT_EQ(refFound, Codec_FindStartOrEnd(base + a, base + b));
        uint8_t first = kHot[rng() % sizeof kHot], second = kHot[rng() % sizeof kHot];
        const uint8_t *refPair = nullptr;
        for (int i = a; i + 1 < b && refPair == nullptr; ++i)
            if (base[i] == first && base[i + 1] == second)
                refPair = base + i;
        ASSERT_EQ(refPair, Codec_FindPair(base + a, base + b, first, second));
    }
    EXPECT_GT(stops[0], 1000);
    EXPECT_GT(stops[1], 1000);
    EXPECT_GT(stops[2], 1000);
    EXPECT_GT(pairs, 2000);
}

// ---- pictures in reused buffers ------------------------------------------------------

struct Delivered {
    int size;
    Bytes image;
};
std::vector<Delivered> g_delivered;

void RecordPicture(char *, unsigned char *image, int size, char *, int, char *, int,
                   char *, int, int, int, int, int)
{
    g_delivered.push_back({size, image ? Bytes(image, image + size) : Bytes()});
}

// The picture transfer of one camera as the library assembles it, in a
// fresh zeroed buffer per picture: a piece is copied to its place, a new
// time stamp hands on an unfinished picture as far as it came, the last
// piece with nothing missing hands it on complete.
struct PictureModel {
    bool active = false;
    uint32_t stamp = 0;
    Bytes image;
    std::vector<bool> seen;
    std::vector<Delivered> delivered;

    static uint16_t Count(uint32_t size) { return static_cast<uint16_t>((size - 1) / 1024 + 2); }
    void Header(uint32_t ts, uint32_t size)
    {
        if (active && ts != stamp)
            delivered.push_back({static_cast<int>(image.size()), image});
        active = true;
        stamp = ts;
        image.assign(size, 0);
        seen.assign(1024, false);
    }
    void Piece(uint16_t index, const Bytes &data)
    {
        std::copy(data.begin(), data.end(), image.begin() + (index - 1) * 1024);
        seen[index] = true;
        uint16_t count = Count(static_cast<uint32_t>(image.size()));
        if (index + 1 != count)
            return;
        for (uint16_t i = 1; i + 1 < count; ++i)
            if (!seen[i])
                return;   // answered with the missing list
        delivered.push_back({static_cast<int>(image.size()), image});
        active = false;
    }
};

Bytes LongHeader(uint32_t size)
{
    Bytes h(65, 0x31);
    h[61] = static_cast<uint8_t>(size >> 24);
    h[62] = static_cast<uint8_t>(size >> 16);
    h[63] = static_cast<uint8_t>(size >> 8);
    h[64] = static_cast<uint8_t>(size);
    return h;
}

void DrainReplies(int fd)
{
    uint8_t buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Pictures of many sizes, pieces short, repeated, out of order or missing,
// pictures abandoned and restarted: each picture handed on holds exactly
// what the same transfer gives in a fresh zeroed buffer, nothing of the
// pictures before it.
TEST_P(SpeedEquiv, PicturesInReusedBuffersMatchFreshZeroedOnes)
{
    g_iLogLevel.store(0);
    g_delivered.clear();
    gRecvImageCallback.store(RecordPicture);
    std::mt19937 rng(4242 + GetParam() + 1);
    const uint32_t sizes[] = {1, 100, 1023, 1024, 1025, 3000, 5000, 20000, 65536, 65537, 70000};
    FakeCamera cam("127.0.0.9");
    PictureModel model;
    // In turns of 50 pictures, time stamps whose bytes must be escaped
    // (every header needs the decode's escape handling before the piece can
    // go to its place) and plain ones (the header taken as it came).
    uint32_t stamps[2] = {0xFEFBFF00u, 0x01020300u};
    for (int picture = 0; picture < 300; ++picture) {
        SCOPED_TRACE("picture " + std::to_string(picture));
        uint32_t size = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
        uint16_t count = PictureModel::Count(size);
        // Mostly a new time stamp; sometimes the same one, which restarts.
        uint32_t &ts = stamps[picture / 50 % 2];
        if (rng() % 8 != 0)
            ++ts;
        Bytes wire = Encode(ts, 0x4A, count, 0, 65, LongHeader(size));
        model.Header(ts, size);
        int mode = static_cast<int>(rng() % 3);   // 0 complete, 1 and 2 gaps
        std::vector<uint16_t> order;
        for (uint16_t i = 1; i + 1 < count; ++i)
            if (mode == 0 || rng() % 3 != 0)
                order.push_back(i);
        for (int extra = static_cast<int>(rng() % 3); extra > 0 && count > 2; --extra)
            order.push_back(static_cast<uint16_t>(1 + rng() % (count - 2)));   // again
        if (rng() % 2 == 0)
            std::shuffle(order.begin(), order.end(), rng);
        if (mode != 1 || rng() % 2 == 0)
            order.push_back(static_cast<uint16_t>(count - 1));
        for (uint16_t index : order) {
            uint32_t offset = (index - 1) * 1024u;
            uint32_t natural = std::min<uint32_t>(1024, size - offset);
            uint32_t len = rng() % 10 < 7 ? natural : rng() % (natural + 1);
            Bytes data(len);
            for (auto &x : data)
                x = static_cast<uint8_t>(1 + rng() % 255);
            // Frames that must leave nothing behind, in front of the piece:
            // the same index with other bytes and a wrong checksum, or for a
            // picture of another size, or another command.
            Bytes other(len);
            for (auto &x : other)
                x = static_cast<uint8_t>(1 + rng() % 200);
            Bytes bad;
            switch (rng() % 8) {
            case 0:
                bad = Encode(ts, 0x4A, count, index, static_cast<uint16_t>(len), other);
                bad[bad.size() - 2] ^= 0x01;   // a checksum byte below 0xFB
                if (bad[bad.size() - 2] >= 0xFB || bad[bad.size() - 3] == 0xFF)
                    bad.clear();
                break;
            case 1:
                bad = Encode(ts, 0x4A, static_cast<uint16_t>(count + 1), index,
                             static_cast<uint16_t>(len), other);
                break;
            case 2: bad = Encode(ts, 0x71, 1, 0, static_cast<uint16_t>(len), other); break;
            case 3:   // the piece itself, cut by a new start inside its header or right behind
                bad = Encode(ts, 0x4A, count, index, static_cast<uint16_t>(len), data);
                bad.resize(1 + rng() % std::min<size_t>(bad.size() - 1, 14));
                break;
            default: break;
            }
            wire.insert(wire.end(), bad.begin(), bad.end());
            Bytes f = Encode(ts, 0x4A, count, index, static_cast<uint16_t>(len), data);
            wire.insert(wire.end(), f.begin(), f.end());
            model.Piece(index, data);
        }
        for (size_t done = 0; done < wire.size();) {
            size_t n = std::min<size_t>(wire.size() - done, 1 + rng() % 40000);
            cam.Deliver(Bytes(wire.begin() + done, wire.begin() + done + n));
            done += n;
        }
        DrainReplies(cam.peerFd());
        ASSERT_EQ(model.delivered.size(), g_delivered.size());
        for (size_t k = 0; k < model.delivered.size(); ++k) {
            ASSERT_EQ(model.delivered[k].size, g_delivered[k].size) << "picture handed on " << k;
            ASSERT_EQ(model.delivered[k].image, g_delivered[k].image) << "picture handed on " << k;
        }
    }
    EXPECT_GT(g_delivered.size(), 150u);
    gRecvImageCallback.store(nullptr);
}

// ---- the JPEG end found while the pieces come -----------------------------------

struct TailSeen {
    int coords[4];
    int want[4];     // what the whole-picture search gives on the same bytes
    bool hasTail;
};
std::vector<TailSeen> g_tails;

void RecordTail(char *, unsigned char *image, int size, char *, int, char *, int, char *, int,
                int c1, int c2, int c3, int c4)
{
    TailSeen t = {{c1, c2, c3, c4}, {0, 0, 0, 0}, false};
    Bytes copy(image, image + size);
    TailInfo info;
    if (size > 0 && JPEGTailInfo_GetInfo(copy.data(), size, &info) == 0) {
        t.hasTail = true;
        t.want[0] = static_cast<int>(info.plateCoord1);
        t.want[1] = static_cast<int>(info.plateCoord2);
        t.want[2] = static_cast<int>(info.plateCoord3);
        t.want[3] = static_cast<int>(info.plateCoord4);
    }
    g_tails.push_back(t);
}

Bytes RandomBytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

void PutBe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A tail record (minor version 0) whose mark ends at `end`, with its own
// coordinates.
void PlaceTail(Bytes &img, size_t end, uint32_t coord)
{
    uint8_t *b = img.data() + end - 52;
    for (int k = 0; k < 4; ++k)
        PutBe32(b + 24 + 4 * k, coord + k);
    PutBe32(b + 40, 40);
    b[44] = 0x00;
    memcpy(b + 45, "QVIMAGE", 7);
}

// Markers at piece borders, in the JPEG start and anywhere, several tail
// records behind them; pieces in order, repeated with other bytes, out of
// order, short or missing, and the stream cut anywhere: the tail record the
// application gets is always the one a search of the delivered picture
// finds.
TEST_P(SpeedEquiv, JpegEndFoundWhilePiecesComeMatchesTheWholeSearch)
{
    g_iLogLevel.store(0);
    g_tails.clear();
    gRecvImageCallback.store(RecordTail);
    std::mt19937 rng(5151 + GetParam() + 1);
    const uint32_t sizes[] = {60, 1023, 1024, 1025, 2047, 2048, 2049, 3000, 4099, 10000, 30000, 65536};
    FakeCamera cam("127.0.0.9");
    uint32_t ts = 100;
    int withTail = 0;
    for (int picture = 0; picture < 800; ++picture) {
        SCOPED_TRACE("picture " + std::to_string(picture));
        uint32_t size = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
        uint16_t count = PictureModel::Count(size);
        Bytes img = RandomBytes(rng, size);
        if (rng() % 10 != 0) {
            img[0] = 0xFF;
            img[1] = 0xD8;
            img[2] = 0xFF;
        }
        for (int k = static_cast<int>(1 + rng() % 3); k > 0; --k) {
            uint32_t border = 1024 * (1 + rng() % count);
            uint32_t at = 0;
            switch (rng() % 4) {
            case 0: at = 2 + rng() % 3; break;                      // in the JPEG start
            case 1: at = border - 1; break;                          // across two pieces
            case 2: at = border - 2 + 2 * (rng() % 2); break;        // at a piece's edge
            default: at = rng() % size; break;
            }
            if (at + 1 < size) {
                img[at] = 0xFF;
                img[at + 1] = 0xD9;
            }
        }
        for (int k = static_cast<int>(1 + rng() % 3); k > 0 && size >= 52; --k)
            PlaceTail(img, 52 + rng() % (size - 51), 1000 * (k + 1) + picture);

        // 0 in order, 1 in order with a piece sent again with other bytes,
        // 2 shuffled, 3 in order with one missing, 4 in order with one short.
        int mode = rng() % 10 < 4 ? 0 : static_cast<int>(1 + rng() % 4);
        std::vector<std::pair<uint16_t, Bytes>> pieces;
        for (uint16_t i = 1; i < count; ++i) {
            uint32_t offset = (i - 1) * 1024u;
            uint32_t len = std::min<uint32_t>(1024, size - offset);
            pieces.push_back({i, Bytes(img.begin() + offset, img.begin() + offset + len)});
        }
        uint16_t pick = static_cast<uint16_t>(rng() % pieces.size());
        if (mode == 1) {
            Bytes again = pieces[pick].second;
            for (size_t k = 0; k < again.size(); k += 1 + rng() % 64)
                again[k] = static_cast<uint8_t>(rng());
            if (again.size() > 4 && rng() % 2) {
                size_t at = 3 + rng() % (again.size() - 4);
                again[at] = 0xFF;
                again[at + 1] = 0xD9;
            }
            pieces.insert(pieces.begin() + pick + 1 + rng() % (pieces.size() - pick),
                          {pieces[pick].first, again});
        } else if (mode == 2) {
            std::shuffle(pieces.begin(), pieces.end(), rng);
        } else if (mode == 3 && pieces.size() > 1 && pick + 1 < pieces.size()) {
            pieces.erase(pieces.begin() + pick);
        } else if (mode == 4 && !pieces[pick].second.empty()) {
            pieces[pick].second.resize(rng() % pieces[pick].second.size());
        }

        ++ts;
        Bytes wire = Encode(ts, 0x4A, count, 0, 65, LongHeader(size));
        for (const auto &piece : pieces) {
            Bytes f = Encode(ts, 0x4A, count, piece.first,
                             static_cast<uint16_t>(piece.second.size()), piece.second);
            wire.insert(wire.end(), f.begin(), f.end());
        }
        for (size_t done = 0; done < wire.size();) {
            size_t n = std::min<size_t>(wire.size() - done, 1 + rng() % 12000);
            cam.Deliver(Bytes(wire.begin() + done, wire.begin() + done + n));
            done += n;
        }
        DrainReplies(cam.peerFd());
    }
    for (size_t k = 0; k < g_tails.size(); ++k) {
        SCOPED_TRACE("picture handed on " + std::to_string(k));
        const TailSeen &t = g_tails[k];
        withTail += t.hasTail;
        ASSERT_TRUE(std::equal(t.want, t.want + 4, t.coords));
    }
    EXPECT_GT(g_tails.size(), 600u);
    EXPECT_GT(withTail, 300);
    gRecvImageCallback.store(nullptr);
}

}  // namespace

namespace {

// ---- pieces stored without the dispatch --------------------------------------------

struct SeenPicture {
    std::string camera;
    Bytes image;
    int coords[4];
};
std::vector<SeenPicture> g_seen;

void RecordSeen(char *name, unsigned char *image, int size, char *, int, char *, int, char *,
                int, int c1, int c2, int c3, int c4)
{
    g_seen.push_back({name, image ? Bytes(image, image + size) : Bytes(), {c1, c2, c3, c4}});
}

Bytes ReadAll(int fd)
{
    Bytes all;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        all.insert(all.end(), buf, buf + n);
    return all;
}

// The same streams to two cameras, one with the pieces expected next
// stored straight from the decode, the other with every piece through the
// dispatch: pieces damaged in their place (checksum, length, count, index
// at or beyond the count), other commands and foreign frames between them,
// markers and tail records at the borders, the link going off line, cuts
// anywhere.  Both give the same results, replies, counts, pictures and
// tail records.
TEST_P(SpeedEquiv, PiecesStoredFromTheDecodeMatchTheDispatch)
{
    g_iLogLevel.store(0);
    g_seen.clear();
    gRecvImageCallback.store(RecordSeen);
    std::mt19937 rng(9090 + GetParam() + 1);
    // 258000 bytes: piece indexes and the count reach 0xFB and above.
    const uint32_t sizes[] = {60, 1024, 1025, 2049, 3000, 4099, 10000, 30000, 258000};
    FakeCamera fast("127.0.0.9"), slow("127.0.0.10");
    uint32_t ts = 0xFEFBFF00u;
    int damaged = 0;
    StdoutCapture quiet;   // the foreign frames' console lines
    for (int picture = 0; picture < 600; ++picture) {
        SCOPED_TRACE("picture " + std::to_string(picture));
        uint32_t size = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
        uint16_t count = PictureModel::Count(size);
        Bytes img = RandomBytes(rng, size);
        img[0] = 0xFF;
        img[1] = 0xD8;
        img[2] = 0xFF;
        uint32_t at = rng() % 2 ? 1024 * (1 + rng() % count) - 1 : rng() % size;
        if (at + 1 < size) {
            img[at] = 0xFF;
            img[at + 1] = 0xD9;
        }
        if (size >= 52)
            PlaceTail(img, 52 + rng() % (size - 51), 7000 + picture);
        ts += rng() % 6 == 0 ? 0 : 1;
        // Half of the pictures with stamps that need no escapes.
        const uint32_t stamp = rng() % 2 ? ts : ts ^ 0xFEFBFF00u;
        Bytes wire = Encode(stamp, 0x4A, count, 0, 65, LongHeader(size));
        for (uint16_t i = 1; i < count; ++i) {
            uint32_t offset = (i - 1) * 1024u;
            Bytes data(img.begin() + offset,
                       img.begin() + offset + std::min<uint32_t>(1024, size - offset));
            if (rng() % 12 == 0)
                data.resize(rng() % (data.size() + 1));   // short
            Bytes f;
            switch (rng() % 14) {
            case 0:   // damaged where it would be stored: sent again whole behind it
            case 1:
            case 2:
            case 3: {
                Bytes other = data;
                for (size_t k = 0; k < other.size(); k += 1 + rng() % 100)
                    other[k] = static_cast<uint8_t>(rng());
                uint16_t c = count, x = i, d = static_cast<uint16_t>(other.size());
                switch (rng() % 4) {
                case 0: c = static_cast<uint16_t>(count + 1); break;
                case 1: x = static_cast<uint16_t>(count + rng() % 2); c = x; break;
                case 2: d = static_cast<uint16_t>(d + 1); break;
                default: break;
                }
                Bytes bad = Encode(stamp, 0x4A, c, x, d, other);
                if (rng() % 4 == 0 && bad.size() > 16 && bad[bad.size() - 2] < 0xF0 &&
                    bad[bad.size() - 3] != 0xFF)
                    bad[bad.size() - 2] ^= 0x01;   // the checksum
                f.insert(f.end(), bad.begin(), bad.end());
                ++damaged;
                break;
            }
            case 4: f = StreamFrame(rng, stamp); break;
            case 5: f = Encode(stamp, 0x4A, count, static_cast<uint16_t>(1 + rng() % count), 3,
                               Bytes{1, 2, 3}); break;   // another piece's place
            default: break;
            }
            if (rng() % 15 != 0) {   // sometimes missing
                Bytes g = Encode(stamp, 0x4A, count, i, static_cast<uint16_t>(data.size()), data);
                f.insert(f.end(), g.begin(), g.end());
            }
            wire.insert(wire.end(), f.begin(), f.end());
        }
        bool offline = rng() % 10 == 0;
        // A third of the pictures in small receives: most pieces then go on
        // over two or more of them, cut anywhere.
        const size_t most = rng() % 3 == 0 ? 1 + rng() % 600 : 9000;
        for (size_t done = 0; done < wire.size();) {
            size_t n = std::min<size_t>(wire.size() - done, 1 + rng() % most);
            Bytes part(wire.begin() + done, wire.begin() + done + n);
            done += n;
            int state = offline && done > wire.size() / 3 && done < wire.size() / 2
                            ? QV_LINK_CONNECTED
                            : QV_LINK_ONLINE;
            fast.SetLinkState(state);
            slow.SetLinkState(state);
            Frame_UsePlacedPath(true);
            int a = fast.Deliver(part);
            Frame_UsePlacedPath(false);
            int b = slow.Deliver(part);
            Frame_UsePlacedPath(true);
            ASSERT_EQ(a, b) << "at byte " << done;
            // What the stores noted, on which the next receive's quick
            // paths rely, is the dispatch's too.
            Ipinfo_Mutex_lock();
            const _IPCAMInfo *fr = fast.Record(), *sr = slow.Record();
            const SlotExtra *fx = SlotExtraOf(fr), *sx = SlotExtraOf(sr);
            const int noted[2][4] = {
                {static_cast<int>(fx->picWritten), static_cast<int>(fx->picNext),
                 fx->jpegScanned, fx->jpegEnd},
                {static_cast<int>(sx->picWritten), static_cast<int>(sx->picNext),
                 sx->jpegScanned, sx->jpegEnd}};
            const bool seenSame = std::equal(fr->imagePacketSeen, fr->imagePacketSeen + 1024,
                                             sr->imagePacketSeen);
            Ipinfo_Mutex_unlock();
            ASSERT_TRUE(std::equal(noted[0], noted[0] + 4, noted[1]))
                << "at byte " << done << ": written " << noted[0][0] << "/" << noted[1][0]
                << ", next " << noted[0][1] << "/" << noted[1][1] << ", JPEG "
                << noted[0][2] << "," << noted[0][3] << "/" << noted[1][2] << ","
                << noted[1][3];
            ASSERT_TRUE(seenSame) << "at byte " << done;
        }
        ASSERT_EQ(ReadAll(fast.peerFd()), ReadAll(slow.peerFd()));
        Ipinfo_Mutex_lock();
        const SlotExtra *x = SlotExtraOf(fast.Record()), *y = SlotExtraOf(slow.Record());
        unsigned int counts[2][3] = {{x->framesIn, x->badFrames, x->piecesRerequested},
                                     {y->framesIn, y->badFrames, y->piecesRerequested}};
        Ipinfo_Mutex_unlock();
        ASSERT_TRUE(std::equal(counts[0], counts[0] + 3, counts[1]));
    }
    Frame_UsePlacedPath(true);
    std::vector<SeenPicture> a, b;
    for (const SeenPicture &s : g_seen)
        (s.camera == "127.0.0.9" ? a : b).push_back(s);
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE("picture handed on " + std::to_string(k));
        ASSERT_EQ(a[k].image, b[k].image);
        ASSERT_TRUE(std::equal(a[k].coords, a[k].coords + 4, b[k].coords));
    }
    EXPECT_GT(a.size(), 400u);
    EXPECT_GT(damaged, 1000);
    gRecvImageCallback.store(nullptr);
}

// One piece cut over two or three receives at every byte, around a JPEG end
// marker (a decoded 0xFF last in a receive, its 0xD9 first in the next) and
// its checksum: the picture, the tail record found behind the marker and the
// replies are those of the dispatch.
TEST_P(SpeedEquiv, PieceGoingOnOverReceivesMatchesTheDispatch)
{
    g_iLogLevel.store(0);
    g_seen.clear();
    gRecvImageCallback.store(RecordSeen);
    std::mt19937 rng(4242 + GetParam() + 1);
    const uint32_t size = 3000;
    const uint16_t count = PictureModel::Count(size);
    Bytes img = RandomBytes(rng, size);
    img[0] = 0xFF;
    img[1] = 0xD8;
    img[2] = 0xFF;
    const uint32_t marker = 1024 + 700;   // in the second piece
    img[marker] = 0xFF;
    img[marker + 1] = 0xD9;
    PlaceTail(img, marker + 2 + 60, 7100);
    FakeCamera fast("127.0.0.11"), slow("127.0.0.12");
    uint32_t ts = 5000;
    int rounds = 0;
    for (int second : {0, 1, 3, 300}) {
        for (size_t cut = 0;; ++cut) {
            ++ts;
            Bytes wire = Encode(ts, 0x4A, count, 0, 65, LongHeader(size));
            size_t from = 0;
            for (uint16_t i = 1; i < count; ++i) {
                uint32_t offset = (i - 1) * 1024u;
                Bytes data(img.begin() + offset,
                           img.begin() + offset + std::min<uint32_t>(1024, size - offset));
                Bytes f = Encode(ts, 0x4A, count, i, static_cast<uint16_t>(data.size()), data);
                if (i == 2)
                    from = wire.size();
                wire.insert(wire.end(), f.begin(), f.end());
            }
            // The cuts walk from just before the second piece to behind it.
            const size_t first = from - 2 + cut;
            if (first + 4 >= wire.size())
                break;
            const size_t next = second > 0 ? std::min(wire.size() - 1, first + second) : first;
            SCOPED_TRACE("cuts at " + std::to_string(first) + ", " + std::to_string(next));
            const size_t bounds[] = {0, first, next, wire.size()};
            for (int k = 0; k < 3; ++k) {
                if (bounds[k + 1] == bounds[k])
                    continue;
                Bytes part(wire.begin() + bounds[k], wire.begin() + bounds[k + 1]);
                Frame_UsePlacedPath(true);
                int a = fast.Deliver(part);
                Frame_UsePlacedPath(false);
                int b = slow.Deliver(part);
                Frame_UsePlacedPath(true);
                ASSERT_EQ(a, b);
            }
            ASSERT_EQ(ReadAll(fast.peerFd()), ReadAll(slow.peerFd()));
            ++rounds;
            if (from + 2 + cut > from + 1200)
                break;
        }
    }
    Frame_UsePlacedPath(true);
    std::vector<SeenPicture> a, b;
    for (const SeenPicture &s : g_seen)
        (s.camera == "127.0.0.11" ? a : b).push_back(s);
    ASSERT_EQ(a.size(), static_cast<size_t>(rounds));
    ASSERT_EQ(b.size(), a.size());
    for (size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE("picture " + std::to_string(k));
        ASSERT_EQ(a[k].image, img);
        ASSERT_EQ(b[k].image, img);
        ASSERT_TRUE(std::equal(a[k].coords, a[k].coords + 4, b[k].coords));
        ASSERT_EQ(a[k].coords[0], 7100);
    }
    gRecvImageCallback.store(nullptr);
}


// A clean stream is stored from the decode, piece by piece, wherever the
// receives cut it: only the last piece of each picture goes through the
// dispatch.  A quick path that declines a piece loses no byte (the dispatch
// stores it the same), so this is what shows that they still take them.
// Clean: no byte of any middle piece is escaped on the wire, so none of them
// may fall back for an escape cut at a receive's end.
TEST_P(SpeedEquiv, CleanPiecesAreStoredFromTheDecode)
{
    g_iLogLevel.store(0);
    g_seen.clear();
    gRecvImageCallback.store(RecordSeen);
    std::mt19937 rng(5151 + GetParam() + 1);
    FakeCamera cam("127.0.0.13");
    const int pictures = 24;
    std::vector<Bytes> sent;
    unsigned int middles = 0;
    unsigned int cut = 0;   // middle pieces split behind their header
    for (int picture = 0; picture < pictures; ++picture) {
        SCOPED_TRACE("picture " + std::to_string(picture));
        // Every third with more than 256 pieces: indexes with a high byte.
        const uint32_t size = picture % 3 == 2 ? 300 * 1024 + 77 : 100 * 1024 + 300;
        const uint16_t count = PictureModel::Count(size);
        middles += count - 2u;
        Bytes img = RandomBytes(rng, size);
        for (uint8_t &b : img)
            b &= 0x7F;
        img[size - 2] = 0xFF;   // the JPEG end, in the last piece
        img[size - 1] = 0xD9;
        const uint32_t ts = 0x00310000u + static_cast<uint32_t>(picture);
        Bytes wire = Encode(ts, 0x4A, count, 0, 65, LongHeader(size));
        // Each middle piece: its start byte, the last byte of its header
        // (an index byte of 0xFB and above is escaped), its end byte.
        struct Span {
            size_t start, head, end;
        };
        std::vector<Span> middle;
        for (uint16_t i = 1; i < count; ++i) {
            const uint32_t offset = (i - 1) * 1024u;
            const uint32_t len = std::min<uint32_t>(1024, size - offset);
            const size_t head = 11 + ((i & 0xFF) >= 0xFB);
            Bytes f;
            for (;;) {
                Bytes data(img.begin() + offset, img.begin() + offset + len);
                f = Encode(ts, 0x4A, count, i, static_cast<uint16_t>(len), data);
                if (i + 1 == count || std::find(f.begin() + 1 + head, f.end(), 0xFF) == f.end())
                    break;
                for (uint32_t k = 0; k < len; ++k)   // another checksum
                    img[offset + k] = static_cast<uint8_t>(rng() & 0x7F);
            }
            if (i + 1 < count)
                middle.push_back({wire.size(), wire.size() + head, wire.size() + f.size() - 1});
            wire.insert(wire.end(), f.begin(), f.end());
        }
        sent.push_back(img);
        // Receives of the largest size, or of any size up to 3000 bytes.
        const bool small = picture % 2 == 1;
        std::vector<bool> split(middle.size(), false);
        for (size_t done = 0; done < wire.size();) {
            size_t n = std::min<size_t>(wire.size() - done, small ? 1 + rng() % 3000 : 8303);
            Bytes part(wire.begin() + done, wire.begin() + done + n);
            done += n;
            ASSERT_EQ(0, cam.Deliver(part)) << "at byte " << done;
            for (size_t k = 0; k < middle.size(); ++k)
                split[k] = split[k] || (middle[k].head < done && done <= middle[k].end);
        }
        cut += static_cast<unsigned int>(std::count(split.begin(), split.end(), true));
        ReadAll(cam.peerFd());
    }
    Ipinfo_Mutex_lock();
    const SlotExtra *x = SlotExtraOf(cam.Record());
    const unsigned int placed = x->piecesPlaced, inRun = x->piecesInRun, bad = x->badFrames;
    Ipinfo_Mutex_unlock();
    EXPECT_EQ(0u, bad);
    EXPECT_EQ(middles, placed);
    // A piece cut behind its header goes on from where its decode stopped;
    // every other one is the run's (cut in its header, it is joined first).
    EXPECT_EQ(middles - cut, inRun);
    EXPECT_GT(cut, 100u);
    ASSERT_EQ(static_cast<size_t>(pictures), g_seen.size());
    for (int k = 0; k < pictures; ++k)
        EXPECT_EQ(sent[k], g_seen[k].image) << "picture " << k;
    gRecvImageCallback.store(nullptr);
}

}  // namespace
