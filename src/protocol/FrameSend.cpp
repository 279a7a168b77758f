// The senders that put a frame on a camera's connection, and the generic
// replies handlers answer a camera with.
#include "qvpark_internal.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// A record that is not in the table (a copy the application made): the
// frame goes out directly within one send time-out, without any lock.
static int SendDirect(int fd, const byte *frame, int length)
{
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
    return done == length ? 0 : -1;
}

int SendFrameBytes(_IPCAMInfo *record, const byte *frame, int length)
{
    if (record == nullptr || frame == nullptr || length <= 0)
        return -1;
    if (!Server_InOwnProcess()) {
        // A forked child never writes on the parent's connections.
        SendChan_NoteFailure();
        return -1;
    }
    int slot = SlotIndexOf(record);
    if (slot < 0) {
        int fd = record->socketFd;
        int r = fd > 0 ? SendDirect(fd, frame, length) : -1;
        if (r != 0)
            SendChan_NoteFailure();
        return r;
    }
    Ipinfo_Mutex_lock();
    SlotExtra *x = &g_slotExtra[slot];
    int result = -1;
    if (slot < g_cilentNum.load() && record->socketFd > 0 && !x->sendBroken)
        result = SendChan_Write(x->chan, x->chanGen, frame, length) == 0 ? 0 : -1;
    if (result == 0) {
        x->bytesOut += static_cast<unsigned int>(length);
    } else {
        // Broken now or before: the receive loop removes the camera.
        x->sendBroken = 1;
        SendChan_NoteFailure();
    }
    Ipinfo_Mutex_unlock();
    return result;
}

static int SendPacket(Packet *packet, _IPCAMInfo *record, char *text)
{
    if (packet == nullptr || record == nullptr)
        return -1;
    byte frame[QV_FRAME_MAX];
    int length = 0;
    bool outermost = !Ipinfo_Mutex_HeldByMe();
    Ipinfo_Mutex_lock();
    if (Pack(frame, &length, packet) <= 0) {
        Ipinfo_Mutex_unlock();
        Console_Diagnostic("Pack Error!\n");
        return -2;
    }
    // The dump text is made after the send: it is only for the log, and a
    // gate command should not wait for it.
    int sent = SendFrameBytes(record, frame, length);
    if (text != nullptr)
        DumpFrameText(frame, length, text, QV_FRAME_MAX);
    // Outermost: the frame's queued part has been waited for as well.
    // Nested: the caller's own unlock waits for it.
    int outcome = Ipinfo_Mutex_unlockSent();
    if (sent != 0 || (outermost && outcome != 0))
        return QV_ERR_SEND;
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
