// Dispatch of a decoded frame by its command code, and the trace dump of
// frames.
#include "protocol/FrameBody.h"

#include <string.h>

byte BufTmp[kBodyHeader + QV_FRAME_MAX];
// Where the decode found the first JPEG end marker in that payload; same
// guard.  kPairUnknown while no decode pass looked (a frame handed over
// whole).
static const int kPairUnknown = -2;
static int g_payloadPair = kPairUnknown;

int Frame_PayloadJpegMarker()
{
    return g_payloadPair;
}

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


// Runs the handler of a decoded packet; frame is the raw frame, for the
// trace dump.
// Before a camera is online only the frames of the handshake count: C, V
// and D.  Anything else (pictures, acknowledgements) is ignored, so a
// connection cannot act on the library before it has been accepted.
static bool TakenBeforeOnline(unsigned char command)
{
    return command == 0x43 || command == 0x56 || command == 0x44;
}

static int Dispatch(Packet &packet, byte *frame, int length, _IPCAMInfo *record)
{
    if (record->linkState != QV_LINK_ONLINE && !TakenBeforeOnline(packet.command))
        return 0;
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
        Console_Diagnostic("%s : other command:%c\n", record->ipAddress, packet.command);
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

int ExecuteCommand(byte *frame, int length, _IPCAMInfo *record)
{
    if (frame == nullptr || record == nullptr || length < 0 ||
        length > QV_FRAME_MAX)
        return -1;
    Packet packet;
    memset(&packet, 0, sizeof packet);
    bool ok = UnPackInPlace(frame, length, &packet, BufTmp) == 0;
    CountFrame(SlotExtraOf(record), ok);
    if (!ok)
        return -1;
    return Dispatch(packet, frame, length, record);
}

bool FrameLengthTaken(int length)
{
    if (length <= 2) {
        Console_Diagnostic("msg CommandLength<=2,%d\n", length);
        return false;
    }
    if (length > kFrameLimit) {
        Console_Diagnostic("msg CommandLength>200,%d\n", length);
        return false;
    }
    return true;
}


// A frame of length bytes whose body is decoded in BufTmp: n bytes summing
// to sum (its payload elsewhere when payload is not null, the header and
// the checksum in BufTmp all the same).  As ExecuteCommand on the same
// frame.
void HandleDecoded(byte *frame, int length, int n, unsigned int sum,
                   int pairAt, byte *payload, _IPCAMInfo *record,
                   SlotExtra *extra, int *result)
{
    if (!FrameLengthTaken(length))
        return;
    Packet packet;
    memset(&packet, 0, sizeof packet);
    // Below 15 bytes a frame cannot hold a header and a checksum.
    bool ok = length > 14 &&
              UnPackDecoded(BufTmp, n, sum - BufTmp[n - 2] - BufTmp[n - 1],
                            &packet) == 0;
    CountFrame(extra, ok);
    if (!ok) {
        *result = -1;
        return;
    }
    packet.data = payload != nullptr ? payload : BufTmp + kBodyHeader;
    g_payloadPair = PayloadPair(pairAt, packet.dataLength);
    *result = Dispatch(packet, frame, length, record);
    g_payloadPair = kPairUnknown;
}
