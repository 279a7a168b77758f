// Frame codec: UnPack of any byte string, the escaping both ways, and Pack
// of any packet.  Properties: nothing is read or written outside the
// buffers; a frame that decodes re-encodes to a frame that decodes to the
// same packet; escaping then unescaping gives the input back; the plain and
// the SSE2 and AVX2 forms of the byte loops give the same results.
#include "fuzz_common.h"

#include "qvpark_internal.h"

#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

static void SamePacket(const Packet &a, const Packet &b)
{
    FUZZ_CHECK(a.timeStamp == b.timeStamp);
    FUZZ_CHECK(a.command == b.command);
    FUZZ_CHECK(a.packetCount == b.packetCount);
    FUZZ_CHECK(a.packetIndex == b.packetIndex);
    FUZZ_CHECK(a.dataLength == b.dataLength);
    FUZZ_CHECK(a.checksum == b.checksum);
}

// Decodes frame (its own heap copy, so reads past its end are caught).
static int Decode(const uint8_t *frame, size_t n, Packet *p, byte *payload)
{
    std::vector<byte> copy(frame, frame + n);
    memset(p, 0, sizeof *p);
    p->data = payload;
    return UnPack(n ? copy.data() : nullptr, static_cast<int>(n), p);
}

// 1. The input as a frame.
static void CheckFrame(const uint8_t *data, size_t size)
{
    std::vector<byte> payload(QV_FRAME_MAX);
    Packet p;
    int r = Decode(data, size, &p, payload.data());
    FUZZ_CHECK(r == 0 || r == -1 || r == 3 || r == 4 || r == 5);
    if (r == 0) {
        FUZZ_CHECK(p.packetIndex < p.packetCount);
        FUZZ_CHECK(p.dataLength <= QV_PAYLOAD_MAX);
        std::vector<byte> out(QV_FRAME_MAX);
        int outLen = -1;
        Packet q = p;
        int n = Pack(out.data(), &outLen, &q);
        // A lone 0xFF on the wire stands for itself but is re-encoded as an
        // escape, so the new frame may be longer and then not fit.
        FUZZ_CHECK(n == -2 || (n > 0 && n == outLen && n <= QV_FRAME_MAX));
        if (n == -2)
            return;
        FUZZ_CHECK(out[0] == 0xFB && out[n - 1] == 0xFE);
        for (int i = 1; i < n - 1; ++i)
            FUZZ_CHECK(out[i] != 0xFB && out[i] != 0xFE);
        std::vector<byte> payload2(QV_FRAME_MAX);
        Packet d;
        FUZZ_CHECK(Decode(out.data(), n, &d, payload2.data()) == 0);
        SamePacket(p, d);
        FUZZ_CHECK(memcmp(payload.data(), payload2.data(), p.dataLength) == 0);
    }
}

// 5. Each byte loop in both forms on the input: the same results.
static void CheckForms(const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    std::vector<byte> in(data, data + size);
    const byte *end = in.data() + size;
    struct Result {
        int unpack, unescaped, decoded, marker;
        unsigned int sum, decodedSum;
        std::ptrdiff_t found, pair, stopped;
        Packet packet;
        std::vector<byte> payload, out, body;
    } r[3];
    // The plain byte loops, at most SSE2, the CPU check's choice.
    const int limits[3] = {0, 1, -1};
    for (int k = 0; k < 3; ++k) {
        Codec_LimitLevel(limits[k]);
        Result &x = r[k];
        x.payload.assign(QV_FRAME_MAX, 0);
        memset(&x.packet, 0, sizeof x.packet);
        x.packet.data = x.payload.data();
        x.unpack = UnPack(in.data(), static_cast<int>(size), &x.packet);
        x.packet.data = nullptr;
        x.out.assign(QV_FRAME_MAX, 0);
        x.unescaped = CopyRecvData(x.out.data(), in.data(), static_cast<int>(size));
        x.sum = Codec_Sum(in.data(), static_cast<int>(size));
        const byte *f = Codec_FindStartOrEnd(in.data(), end);
        x.found = f != nullptr ? f - in.data() : -1;
        const byte *pair = Codec_FindPair(in.data(), end, data[0], 0xD9);
        x.pair = pair != nullptr ? pair - in.data() : -1;
        x.body.assign(size, 0);
        x.decoded = -1;
        x.stopped = Codec_DecodeRun(in.data(), end, x.body.data(), &x.decoded,
                                    &x.decodedSum, data[0] % 16, &x.marker) -
                    in.data();
        FUZZ_CHECK(x.decoded >= 0 && static_cast<size_t>(x.decoded) <= size);
        x.body.resize(x.decoded);
        // The marker is the first FF D9 of the output from pairFrom on.
        int want = -1;
        for (int i = data[0] % 16; i + 1 < x.decoded && want < 0; ++i)
            if (x.body[i] == 0xFF && x.body[i + 1] == 0xD9)
                want = i;
        FUZZ_CHECK(x.marker == want);
    }
    Codec_LimitLevel(-1);
    for (int k = 1; k < 3; ++k) {
        FUZZ_CHECK(r[0].unpack == r[k].unpack);
        SamePacket(r[0].packet, r[k].packet);
        FUZZ_CHECK(r[0].payload == r[k].payload);
        FUZZ_CHECK(r[0].unescaped == r[k].unescaped && r[0].out == r[k].out);
        FUZZ_CHECK(r[0].sum == r[k].sum && r[0].found == r[k].found);
        FUZZ_CHECK(r[0].pair == r[k].pair);
        FUZZ_CHECK(r[0].stopped == r[k].stopped && r[0].decodedSum == r[k].decodedSum);
        FUZZ_CHECK(r[0].body == r[k].body);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CheckFrame(data, size);
    CheckForms(data, size);

    // 2. Unescaping the input into a buffer of the frame size.
    if (size > 0) {
        std::vector<byte> in(data, data + size);
        std::vector<byte> out(QV_FRAME_MAX);
        int n = CopyRecvData(out.data(), in.data(), static_cast<int>(size));
        FUZZ_CHECK(n >= 0 && n <= QV_FRAME_MAX);
        FUZZ_CHECK(static_cast<size_t>(n) <= size);
    }

    // 3. Escaping the input, then unescaping it again.
    if (size > 0) {
        std::vector<byte> in(data, data + size);
        std::vector<byte> esc(2074);
        int n = CopySendData(esc.data(), in.data(), static_cast<int>(size));
        FUZZ_CHECK(n == -1 || (n >= static_cast<int>(size) && n <= 2074));
        if (n > 0) {
            for (int i = 0; i < n; ++i)
                FUZZ_CHECK(esc[i] != 0xFB && esc[i] != 0xFE);
            std::vector<byte> back(QV_FRAME_MAX);
            std::vector<byte> escCopy(esc.begin(), esc.begin() + n);
            int m = CopyRecvData(back.data(), escCopy.data(), n);
            FUZZ_CHECK(m == static_cast<int>(size));
            FUZZ_CHECK(memcmp(back.data(), data, size) == 0);
        }
    }

    // 4. The input as a packet: 11 header bytes, then the payload.
    if (size >= 11) {
        Packet s;
        memset(&s, 0, sizeof s);
        std::vector<byte> body(data + 11, data + size);
        unsigned short len = static_cast<unsigned short>((data[9] << 8) | data[10]);
        if (len > body.size())
            len = static_cast<unsigned short>(body.size());
        int mr = MakePacketData(&s, (static_cast<unsigned>(data[0]) << 24) |
                                        (data[1] << 16) | (data[2] << 8) | data[3],
                                data[4], static_cast<unsigned short>((data[5] << 8) | data[6]),
                                static_cast<unsigned short>((data[7] << 8) | data[8]),
                                len, body.empty() ? nullptr : body.data());
        FUZZ_CHECK(mr == 0 || (len != 0 && body.empty()));
        if (mr == 0) {
            std::vector<byte> out(QV_FRAME_MAX);
            int outLen = -1;
            int n = Pack(out.data(), &outLen, &s);
            FUZZ_CHECK(n == -2 || (n > 0 && n == outLen && n <= QV_FRAME_MAX));
            // Even with every body byte escaped, 1024 payload bytes fit.
            if (len <= 1024)
                FUZZ_CHECK(n != -2);
            if (len > 2061)
                FUZZ_CHECK(n == -2);
            if (n > 0) {
                std::vector<byte> back(QV_FRAME_MAX);
                Packet d;
                int dr = Decode(out.data(), n, &d, back.data());
                FUZZ_CHECK(dr == 0 || (dr == 3 && s.packetIndex >= s.packetCount));
                SamePacket(s, d);
                if (dr == 0 && len != 0)
                    FUZZ_CHECK(memcmp(back.data(), body.data(), len) == 0);
            }
        }
    }
    return 0;
}
