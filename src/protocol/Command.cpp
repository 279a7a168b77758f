// Cutting frames out of a camera's byte stream, dispatch by command code,
// the senders and the generic replies.
#include "qvpark_internal.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const int kFrameLimit = QV_FRAME_MAX - 1;   // 2075: longest frame taken
static const int kChunkMax = 8303;                 // one receive
static const int kPendingMax = QV_FRAME_MAX - 1;   // unfinished frame kept

// Payload of the frame being handled.  Guarded by the table lock, which
// DealCommand holds while it dispatches.
static byte BufTmp[QV_FRAME_MAX];

void DumpFrameText(const byte *bytes, int length, char *text, int textSize)
{
    static const char digits[] = "0123456789abcdef";
    if (text == nullptr || textSize <= 0)
        return;
    text[0] = '\0';
    if (bytes == nullptr || length <= 0)
        return;
    int room = textSize - 1;
    int shown = length;
    bool cut = false;
    if (length > room / 3) {
        // Too long for the text: as many whole bytes as leave room for "...".
        cut = true;
        shown = room >= 3 ? (room - 3) / 3 : 0;
    }
    int pos = 0;
    for (int k = 0; k < shown; ++k) {
        text[pos++] = digits[bytes[k] >> 4];
        text[pos++] = digits[bytes[k] & 0x0F];
        text[pos++] = ' ';
    }
    if (cut)
        for (int k = 0; k < 3 && pos < room; ++k)
            text[pos++] = '.';
    text[pos] = '\0';
}

// ---- dispatch ------------------------------------------------------------------

int ExecuteCommand(byte *frame, int length, _IPCAMInfo *record)
{
    if (frame == nullptr || record == nullptr || length < 0 ||
        length > QV_FRAME_MAX)
        return -1;
    Packet packet;
    memset(&packet, 0, sizeof packet);
    packet.data = BufTmp;
    if (UnPack(frame, length, &packet) != 0)
        return -1;

    bool dump = false;
    switch (packet.command) {
    case 0x42: B_Command(&packet, record); dump = true; break;
    case 0x43: C_Command(&packet, record); break;
    case 0x44: D_Command(&packet, record); break;
    case 0x45: E_Command(&packet, record); break;
    case 0x46: F_Command(&packet, record); break;
    case 0x47: G_Command(&packet, record); break;
    case 0x4A: J_Command(&packet, record); break;
    case 0x4C: L_Command(&packet, record); dump = true; break;
    case 0x4D: M_Command(&packet, record); dump = true; break;
    case 0x4F: O_Command(&packet, record); dump = true; break;
    case 0x50: P_Command(&packet, record); dump = true; break;
    case 0x51: Q_Command(&packet, record); dump = true; break;
    case 0x52: R_Command(&packet, record); dump = true; break;
    case 0x56: V_Command(&packet, record); break;
    case 0x59: Y_Command(&packet, record); dump = true; break;
    case 0x5A: Z_Command(&packet, record); dump = true; break;
    case 0x81: N129_Command(&packet, record); break;
    case 0x82: N130_Command(&packet, record); break;
    case 0x97: N151_Command(&packet, record); break;
    default:
        printf("%s : other command:%c\n", record->ipAddress, packet.command);
        fflush(stdout);
        return 0;
    }
    if (dump && g_iLogLevel.load() >= QV_LOG_TRACE) {
        char text[QV_FRAME_MAX];
        DumpFrameText(frame, length, text, sizeof text);
        WriteLog(QV_LOG_TRACE, QV_SENDER_CLIENT, "Recv(%s): %s\n",
                 CameraName(record), text);
    }
    return 0;
}

// One received chunk of at most kChunkMax bytes behind the record's
// unfinished frame.
static int DealChunk(const byte *in, int count, _IPCAMInfo *record, int result)
{
    byte buf[kPendingMax + kChunkMax + 2];
    int used = 0;
    int pending = record->pendingLength;
    if (pending > kPendingMax)
        pending = kPendingMax;
    if (pending > 0) {
        memcpy(buf, record->pendingBytes, pending);
        used = pending;
    }
    record->pendingLength = 0;
    if (count > 0) {
        memcpy(buf + used, in, count);
        used += count;
    }

    int start = -1;
    for (int pos = 0; pos < used; ++pos) {
        if (buf[pos] == 0xFB) {
            start = pos;
        } else if (buf[pos] == 0xFE && start >= 0) {
            int length = pos - start + 1;
            if (length >= 3 && length <= kFrameLimit) {
                byte frame[QV_FRAME_MAX];
                memcpy(frame, buf + start, length);
                result = ExecuteCommand(frame, length, record);
            } else if (length <= 2) {
                printf("msg CommandLength<=2,%d\n", length);
                fflush(stdout);
            } else {
                printf("msg CommandLength>200,%d\n", length);
                fflush(stdout);
            }
            start = -1;
        }
    }
    if (start >= 0 && used - start <= kPendingMax) {
        memcpy(record->pendingBytes, buf + start, used - start);
        record->pendingLength = used - start;
    }
    return result;
}

int DealCommand(char *bytes, int count, _IPCAMInfo *record)
{
    if (record == nullptr || count < 0 || (bytes == nullptr && count > 0))
        return -1;
    Ipinfo_Mutex_lock();
    // A caller may hand over more than one receive: take it in receive-sized
    // pieces, so that every buffer stays within its bound.
    const byte *in = reinterpret_cast<const byte *>(bytes);
    int result = 0;
    int done = 0;
    do {
        int part = count - done;
        if (part > kChunkMax)
            part = kChunkMax;
        result = DealChunk(in + done, part, record, result);
        done += part;
    } while (done < count);
    Ipinfo_Mutex_unlock();
    return result;
}

// ---- senders ----------------------------------------------------------------------

int SendFrameBytes(_IPCAMInfo *record, const byte *frame, int length)
{
    if (record == nullptr || frame == nullptr || length <= 0)
        return -1;
    Ipinfo_Mutex_lock();
    int slot = SlotIndexOf(record);
    int fd = record->socketFd;
    if (fd <= 0 || (slot >= 0 && g_slotExtra[slot].sendBroken)) {
        Ipinfo_Mutex_unlock();
        return -1;
    }
    // The whole frame within one send time-out, however the peer reads.
    long long deadline = MonotonicMs() + QV_SEND_TIMEOUT_MS;
    int done = 0;
    while (done < length) {
        ssize_t n = send(fd, frame + done, length - done,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            long long left = deadline - MonotonicMs();
            if (left <= 0)
                break;
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
                break;
            continue;
        }
        break;
    }
    if (done < length) {
        // The receive loop sees the shut-down link and removes the camera.
        shutdown(fd, SHUT_RDWR);
        if (slot >= 0)
            g_slotExtra[slot].sendBroken = 1;
        Ipinfo_Mutex_unlock();
        return -1;
    }
    Ipinfo_Mutex_unlock();
    return 0;
}

static int SendPacket(Packet *packet, _IPCAMInfo *record, char *text)
{
    if (packet == nullptr || record == nullptr)
        return -1;
    byte frame[QV_FRAME_MAX];
    int length = 0;
    Ipinfo_Mutex_lock();
    if (Pack(frame, &length, packet) <= 0) {
        Ipinfo_Mutex_unlock();
        printf("Pack Error!\n");
        fflush(stdout);
        return -2;
    }
    if (text != nullptr)
        DumpFrameText(frame, length, text, QV_FRAME_MAX);
    // A failed send has already shut the link down; the callers go on as
    // after any send.
    SendFrameBytes(record, frame, length);
    Ipinfo_Mutex_unlock();
    return 0;
}

int SendPacketData(Packet *packet, _IPCAMInfo *record)
{
    return SendPacket(packet, record, nullptr);
}

int SendPacketData_EX(Packet *packet, _IPCAMInfo *record, char *text)
{
    return SendPacket(packet, record, text);
}

// ---- replies ----------------------------------------------------------------------

static bool BuildReply(Packet *reply, Packet *request, byte *data, int length,
                       int packetIndex)
{
    if (request == nullptr || length < 0 || length > 0xFFFF ||
        (data == nullptr && length > 0))
        return false;
    memset(reply, 0, sizeof *reply);
    reply->timeStamp = request->timeStamp;
    reply->command = request->command;
    reply->packetCount = request->packetCount;
    reply->packetIndex = static_cast<unsigned short>(packetIndex);
    reply->dataLength = static_cast<unsigned short>(length);
    reply->data = data;
    return true;
}

int RespondCommand(Packet *request, byte *data, int length, int packetIndex,
                   _IPCAMInfo *record)
{
    Packet reply;
    if (record == nullptr || !BuildReply(&reply, request, data, length, packetIndex))
        return -1;
    SendPacketData(&reply, record);
    return 0;
}

int RespondCommand_EX(Packet *request, byte *data, int length, int packetIndex,
                      _IPCAMInfo *record)
{
    Packet reply;
    if (record == nullptr || !BuildReply(&reply, request, data, length, packetIndex))
        return -1;
    char text[QV_FRAME_MAX];
    text[0] = '\0';
    Ipinfo_Mutex_lock();   // the name must belong to the camera replied to
    SendPacketData_EX(&reply, record, text);
    WriteLog(QV_LOG_TRACE, QV_SENDER_SERVER, "Respond(%s):%s\n",
             CameraName(record), text);
    Ipinfo_Mutex_unlock();
    return 0;
}
