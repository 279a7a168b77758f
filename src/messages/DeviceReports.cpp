// Y and Z frames from a camera: signal and state reports for the
// application, time requests, the capability exchange, two printed codes
// and a few fixed empty replies.  Everything else is taken silently.
#include "qvpark_internal.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

static unsigned int Read16(const byte *p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

// The sub-command header; false when the payload is too short to hold it.
static bool ReadHeader(const Packet *packet, unsigned int *mainType,
                       unsigned int *subType)
{
    if (packet->data == nullptr || packet->dataLength < 4)
        return false;
    *mainType = Read16(packet->data);
    *subType = Read16(packet->data + 2);
    return true;
}

static void LocalNow(struct tm *out)
{
    time_t now = static_cast<time_t>(Clock_Now());
    memset(out, 0, sizeof *out);
    localtime_r(&now, out);
}

static void Reply(Packet *packet, byte *data, int length, _IPCAMInfo *camera)
{
    RespondCommand_EX(packet, data, length, packet->packetIndex, camera);
}

static void StateReport(Packet *packet, _IPCAMInfo *camera)
{
    const byte *data = packet->data;
    int length = packet->dataLength;
    if (length < 5)
        return;   // no entry-list length: nothing announced
    int announced = data[4] / 2;
    if (announced == 0)
        return;
    // Only the entries that the payload really holds are read.
    int present = (length - 5) / 2;
    int count = announced < present ? announced : present;

    unsigned char signalFlags[4] = {0, 0, 0, 0};
    unsigned char stateFlags[2] = {0, 0};
    for (int k = 0; k < count; ++k) {
        byte type = data[5 + 2 * k];
        byte value = data[6 + 2 * k];
        if (type == 0) {
            for (int bit = 0; bit < 4; ++bit)
                signalFlags[bit] = (value >> bit) & 1;
        } else if (type == 1) {
            for (int bit = 0; bit < 2; ++bit)
                stateFlags[bit] = (value >> bit) & 1;
        }
    }

    QueryDeviceStateCallbackFun callback = g_QuerySignalAndStateCallback.load();
    if (callback == nullptr)
        return;
    if (LinkEvent_BeforeOnline(camera)) {
        // Nameless yet: a snapshot the next query renews, set aside.
        if (SlotExtra *x = SlotExtraOf(camera))
            ++x->reportsSetAside;
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                 "%s: state report before the online event not delivered\n",
                 camera->ipAddress);
        return;
    }
    // The application gets a copy of the name, never the record's own text.
    char name[16];
    snprintf(name, sizeof name, "%s", CameraName(camera));
    int depth = Ipinfo_Mutex_ReleaseAll();
    LinkEvent_Deliver();
    callback(name, signalFlags, stateFlags);
    Ipinfo_Mutex_Reacquire(depth);
}

static void YTimeReply(Packet *packet, _IPCAMInfo *camera)
{
    struct tm t;
    LocalNow(&t);
    byte reply[200];
    memset(reply, 0, sizeof reply);
    reply[1] = 0x0B;
    reply[3] = 0x01;
    char text[32];
    snprintf(text, sizeof text, "%4d%02d%02d%02d%02d%02d", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    memcpy(reply + 4, text, strnlen(text, 14));
    Reply(packet, reply, sizeof reply, camera);
}

static void CapabilityExchange(Packet *packet, _IPCAMInfo *camera)
{
    if (packet->dataLength < 8)
        return;   // no values to store
    camera->capabilityA = static_cast<int>(Read16(packet->data + 4));
    camera->capabilityB = static_cast<int>(Read16(packet->data + 6));
    byte reply[200];
    memset(reply, 0, sizeof reply);
    reply[1] = 0x0D;
    reply[5] = 0x01;   // the library's own values: 1 and 2
    reply[7] = 0x02;
    Reply(packet, reply, sizeof reply, camera);
}

int Y_Command(Packet *packet, _IPCAMInfo *camera)
{
    if (packet == nullptr)
        return -1;
    unsigned int mainType, subType;
    if (camera == nullptr || !ReadHeader(packet, &mainType, &subType))
        return 0;
    if (mainType == 0x0006 && subType == 0x0001) {
        Console_Diagnostic("Y-0006-0001\n");
    } else if (mainType == 0x0006 && subType == 0x0002) {
        Console_Diagnostic("Y-0006-0002\n");
    } else if (mainType == 0x000A && subType == 0x0004) {
        StateReport(packet, camera);
    } else if (mainType == 0x000B && subType == 0x0001) {
        YTimeReply(packet, camera);
    } else if (mainType == 0x000D && subType == 0x0000) {
        CapabilityExchange(packet, camera);
    }
    return 0;
}

static void ZTimeReply(Packet *packet, _IPCAMInfo *camera)
{
    struct tm t;
    LocalNow(&t);
    char text[48];
    int n = snprintf(text, sizeof text, "01|%4d%02d%02d%02d%02d%02d;",
                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
    if (n < 0 || n >= static_cast<int>(sizeof text))
        return;
    byte reply[64];
    memset(reply, 0, sizeof reply);
    reply[1] = 0x0F;
    reply[3] = 0x02;
    // The camera's byte comes back as it was; a request without it gets 0.
    reply[4] = packet->dataLength > 4 ? packet->data[4] : 0;
    memcpy(reply + 5, text, n);
    Reply(packet, reply, 5 + n, camera);
}

static void ZSecondsReply(Packet *packet, _IPCAMInfo *camera)
{
    byte reply[15];
    memset(reply, 0, sizeof reply);
    reply[1] = 0x0F;
    reply[3] = 0x04;
    char text[24];
    // Seconds past 2038 stay positive: time_t is 64 bits in every build.
    snprintf(text, sizeof text, "%lld", Clock_Now());
    memcpy(reply + 4, text, strnlen(text, sizeof reply - 4));
    Reply(packet, reply, sizeof reply, camera);
}

// Replies of the header and zeros only.
static void ZEmptyReply(Packet *packet, _IPCAMInfo *camera, byte subType,
                        int length)
{
    byte reply[32];
    memset(reply, 0, sizeof reply);
    reply[1] = 0x0F;
    reply[3] = subType;
    Reply(packet, reply, length, camera);
}

int Z_Command(Packet *packet, _IPCAMInfo *camera)
{
    if (packet == nullptr)
        return -1;
    unsigned int mainType, subType;
    if (camera == nullptr || !ReadHeader(packet, &mainType, &subType))
        return 0;
    if (mainType != 0x000F)
        return 0;
    switch (subType) {
    case 0x0002:
        ZTimeReply(packet, camera);
        break;
    case 0x0004:
        ZSecondsReply(packet, camera);
        break;
    case 0x0005:
        ZEmptyReply(packet, camera, 0x05, 16);
        break;
    case 0x0006:
        ZEmptyReply(packet, camera, 0x06, 21);
        break;
    default:
        break;
    }
    return 0;
}
