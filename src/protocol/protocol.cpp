// Frame codec: 0xFB, escaped body (11-byte big-endian header, payload,
// 16-bit checksum), 0xFE.  Everything works in fixed 2076-byte buffers.
#include "qvpark_internal.h"

#include <string.h>

// Turns a Packet into a marked, checksummed frame and back. On the way out, MakePacketData fills
// the packet and Pack serialises, sums and escapes it; on the way in, UnPack and UnPackInPlace
// share DecodeFrame, which unescapes before UnPackDecoded reads and checks the fields. The
// checksum covers the unescaped header and payload, so it is computed before escaping and verified
// after unescaping. Apart from the atomic serial counter no state is shared, and the caller owns
// every buffer.
std::atomic<unsigned int> g_TimeStamp{0};

unsigned int NextTimeStamp()
{
    // fetch_add yields the old value, so the 1 is added again: the first serial is 1, and after
    // 0xFFFFFFFF comes 0.
    return g_TimeStamp.fetch_add(1) + 1;
}

static const int kHeaderSize = 11;
static const int kEscapedBodyMax = QV_FRAME_MAX - 2;   // 2074

int MakePacketData(Packet *packet, unsigned int timeStamp,
                   unsigned char command, unsigned short packetCount,
                   unsigned short packetIndex, unsigned short dataLength,
                   byte *data)
{
    if (packet == nullptr)
        return -1;
    if (dataLength != 0 && data == nullptr)
        return -1;
    packet->timeStamp = timeStamp;
    packet->command = command;
    packet->packetCount = packetCount;
    packet->packetIndex = packetIndex;
    packet->dataLength = dataLength;
    // Only the pointer is kept, so the payload must stay alive until Pack has run. The checksum
    // field is left alone here; Pack sets it.
    packet->data = data;
    return 0;
}

// Escapes length bytes into out, which holds at most `room` bytes.
static int Escape(byte *out, int room, const byte *in, int length)
{
    int n = 0;
    for (int i = 0; i < length; ++i) {
        byte b = in[i];
        bool esc = (b == 0xFF || b == 0xFB || b == 0xFE);
        // Tested before writing, so an escape pair is never split at the end of the room; on -1
        // the bytes already written stay in out.
        if (n + (esc ? 2 : 1) > room)
            return -1;
        if (!esc) {
            out[n++] = b;
            continue;
        }
        out[n++] = 0xFF;
        // No second byte is itself a marker or 0xFF: FF becomes FF FC, FB becomes FF BB, FE
        // becomes FF EE.
        out[n++] = b == 0xFF ? 0xFC : (b == 0xFB ? 0xBB : 0xEE);
    }
    return n;
}

int CopySendData(byte *out, byte *in, int length)
{
    if (length < 0 || (length > 0 && (out == nullptr || in == nullptr)))
        return -1;
    return Escape(out, kEscapedBodyMax, in, length);
}

int CopyRecvData(byte *out, byte *in, int length)
{
    if (length <= 0 || out == nullptr || in == nullptr)
        return 0;
    // Nothing is promised about in[length] or about out beyond the result, hence no peek and no
    // scratch.
    return Codec_Unescape(out, QV_FRAME_MAX, in, length, false, false);
}

int Pack(byte *out, int *outLength, Packet *packet)
{
    if (packet == nullptr || out == nullptr || outLength == nullptr)
        return -1;
    int n = packet->dataLength;
    if (n != 0 && packet->data == nullptr)
        return -1;
    if (n > QV_PAYLOAD_MAX)
        return -2;

    byte body[QV_FRAME_MAX];
    memset(body, 0, sizeof body);
    body[0] = static_cast<byte>(packet->timeStamp >> 24);
    body[1] = static_cast<byte>(packet->timeStamp >> 16);
    body[2] = static_cast<byte>(packet->timeStamp >> 8);
    body[3] = static_cast<byte>(packet->timeStamp);
    body[4] = packet->command;
    body[5] = static_cast<byte>(packet->packetCount >> 8);
    body[6] = static_cast<byte>(packet->packetCount);
    body[7] = static_cast<byte>(packet->packetIndex >> 8);
    body[8] = static_cast<byte>(packet->packetIndex);
    body[9] = static_cast<byte>(n >> 8);
    body[10] = static_cast<byte>(n);
    if (n != 0)
        memcpy(body + kHeaderSize, packet->data, n);

    // Only the low 16 bits travel: a sum of 0x12345 is sent as 23 45.
    unsigned short sum =
        static_cast<unsigned short>(Codec_Sum(body, n + kHeaderSize));
    body[kHeaderSize + n] = static_cast<byte>(sum >> 8);
    body[kHeaderSize + n + 1] = static_cast<byte>(sum);
    packet->checksum = sum;

    out[0] = 0xFB;
    // The checksum is escaped too, since its bytes can equal a marker. An empty payload without
    // special bytes gives 13 body bytes and a 15-byte frame.
    int escaped = Escape(out + 1, kEscapedBodyMax, body, n + kHeaderSize + 2);
    if (escaped < 0)
        return -2;
    out[1 + escaped] = 0xFE;
    *outLength = escaped + 2;
    return escaped + 2;
}

// Decodes the frame into body (QV_FRAME_MAX bytes) and the packet's header
// fields; the checks follow the decode, so a refused frame still leaves its
// header in the packet.
static int DecodeFrame(byte *frame, int length, Packet *packet, byte *body,
                       int *bodyLength)
{
    // Fifteen bytes leave at least 13 between the markers; even if all were escape pairs, 7 bytes
    // would come out, so n - 2 below stays positive.
    if (packet == nullptr || frame == nullptr || length <= 14 ||
        length > QV_FRAME_MAX)
        return -1;

    // frame[length - 1] lies inside the frame, so the unescape may look at it.
    int n = Codec_Unescape(body, QV_FRAME_MAX, frame + 1, length - 2, true, true);
    *bodyLength = n;
    return UnPackDecoded(body, n, Codec_Sum(body, n - 2), packet);
}

int UnPackDecoded(byte *body, int n, unsigned int sum16, Packet *packet)
{
    // A body of fewer than 11 bytes reads its missing header bytes as 0.
    if (n < kHeaderSize + 2)
        memset(body + n, 0, kHeaderSize + 2 - n);

    packet->timeStamp = (static_cast<unsigned int>(body[0]) << 24) |
                        (static_cast<unsigned int>(body[1]) << 16) |
                        (static_cast<unsigned int>(body[2]) << 8) | body[3];
    packet->command = body[4];
    packet->packetCount = static_cast<unsigned short>((body[5] << 8) | body[6]);
    packet->packetIndex = static_cast<unsigned short>((body[7] << 8) | body[8]);
    packet->dataLength = static_cast<unsigned short>((body[9] << 8) | body[10]);
    packet->checksum =
        static_cast<unsigned short>((body[n - 2] << 8) | body[n - 1]);

    // The checksum is judged first, so 4 and 3 are reported only for a body whose sum matched.
    if (static_cast<unsigned short>(sum16) != packet->checksum)
        return 5;
    // 13 is header plus checksum: a dataLength of 5 needs n to be 18.
    if (packet->dataLength != n - 13)
        return 4;
    // Indexes count from 0: a count of 3 admits 0 to 2, and a count of 0 admits none.
    if (packet->packetIndex >= packet->packetCount)
        return 3;
    return 0;
}

int UnPack(byte *frame, int length, Packet *packet)
{
    byte body[QV_FRAME_MAX];
    int n = 0;
    int r = DecodeFrame(frame, length, packet, body, &n);
    if (r != 0)
        return r;
    // The caller's buffer must hold dataLength bytes, at most 2061 (2074 between the markers less
    // 13). With null data only the header fields are delivered.
    if (packet->dataLength != 0 && packet->data != nullptr)
        memcpy(packet->data, body + kHeaderSize, packet->dataLength);
    return 0;
}

int UnPackInPlace(byte *frame, int length, Packet *packet, byte *body)
{
    if (body == nullptr)
        return -1;
    int n = 0;
    int r = DecodeFrame(frame, length, packet, body, &n);
    // The payload lives in the caller's body, so data is valid only while that buffer is kept
    // unchanged. On failure data keeps its earlier value.
    if (r == 0)
        packet->data = body + kHeaderSize;
    return r;
}
