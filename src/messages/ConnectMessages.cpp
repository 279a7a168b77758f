// What a camera says while it connects (C, V, D), the F frame's reply, the
// frames taken without action, and the reading of firmware version texts.
#include "qvpark_internal.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

// Takes a connecting camera from its first message to online or refused. C refuses it or asks for
// its version with a V request, V compares that version with the minimum, and D stores the device
// ID. Naming by ID needs both V and D before the camera is reported online, so whichever comes
// second raises the event. The parsers at the end reduce two notations of version text to one
// comparable number.
static const unsigned int kMinVersion = 0x40000;   // major 4 on the common scale

// Copies payload bytes from offset up to the first NUL or the payload's end,
// at most size - 1 of them, and terminates.
static void PayloadText(const Packet *packet, int offset, char *out, size_t size)
{
    // Set first so that a missing payload, or one ending at or before offset, yields an empty
    // text.
    out[0] = '\0';
    if (packet->data == nullptr || packet->dataLength <= offset)
        return;
    const byte *p = packet->data + offset;
    size_t avail = packet->dataLength - offset;
    size_t n = 0;
    // The n + 1 < size test keeps room for the terminator: an 8-byte buffer takes at most 7
    // characters. The size must be at least 1.
    while (n < avail && n + 1 < size && p[n] != 0) {
        out[n] = static_cast<char>(p[n]);
        ++n;
    }
    out[n] = '\0';
}

int C_Command(Packet *packet, _IPCAMInfo *camera)
{
    if (packet == nullptr || camera == nullptr)
        return -1;
    if (packet->dataLength != 0) {
        byte reply[3] = {0x00, 0x04, 0x00};
        // Payloads of 3 or 4 bytes are answered with all three bytes, other lengths with the first
        // alone. An empty payload gets no reply.
        int n = (packet->dataLength == 3 || packet->dataLength == 4) ? 3 : 1;
        RespondCommand(packet, reply, n, packet->packetIndex, camera);
    }
    // A refused camera still gives 0, since the message itself was handled. No version request
    // follows, so the exchange stops here.
    if (camera->capabilityA == 2 || camera->capabilityB == 1) {
        Console_Printf("%s Not support SDK!!!\n", CameraName(camera));
        WriteLog(QV_LOG_TRACE, QV_SENDER_SERVER, "%s被下线,不支持SDK\n",
                 CameraName(camera));
        camera->linkState = QV_LINK_REFUSED;
        LinkEvent_Ended(camera, QV_REASON_VERSION);
        return 0;
    }
    Packet request;
    // 0x56 is the letter V; the request carries no data, and the camera's answer is handled by
    // V_Command.
    MakePacketData(&request, NextTimeStamp(), 0x56, 1, 0, 0, nullptr);
    SendPacketData(&request, camera);
    return 0;
}

void D_RefuseDuplicate(_IPCAMInfo *camera, const char *id)
{
    Console_Printf("ID(%s) again!\n", id);
    WriteLog(QV_LOG_TRACE, QV_SENDER_SERVER, "ID(%s)重复\n", id);
    camera->linkState = QV_LINK_REFUSED;
    LinkEvent_Ended(camera, QV_REASON_DUPLICATE);
}

int D_Command(Packet *packet, _IPCAMInfo *camera)
{
    if (packet == nullptr || camera == nullptr)
        return -1;
    char id[sizeof camera->deviceId];
    PayloadText(packet, 0, id, sizeof id);
    if (CameraAllow_RefuseId(camera, id))
        return -1;
    if (g_ComWay.load() == QV_NAME_BY_ID) {
        for (int i = 0; i < QV_MAX_CAMERAS; ++i) {
            const _IPCAMInfo *r = &g_ipInfo[i];
            if (r->linkState != QV_LINK_ONLINE || g_slotExtra[i].takenOver ||
                strncmp(r->deviceId, id, sizeof r->deviceId) != 0)
                continue;
            // Another camera's live ID: its link is asked for proof of life
            // first, and this frame is answered once that is decided.
            if (TakeOver_ClaimId(camera, i, packet, id))
                return 0;
            D_RefuseDuplicate(camera, id);
            return -1;
        }
    }
    memcpy(camera->deviceId, id, sizeof camera->deviceId);
    if (camera->linkState == QV_LINK_ONLINE)
        LinkEvent_Online(camera);   // by ID, the name comes with D
    byte ok = 0x00;
    RespondCommand(packet, &ok, 1, packet->packetIndex, camera);
    // A picture that came before the name goes out after the online event.
    PlateResult_DeliverHeld(camera);
    return 0;
}

int V_Command(Packet *packet, _IPCAMInfo *camera)
{
    if (packet == nullptr || camera == nullptr)
        return -1;
    time_t now = static_cast<time_t>(Clock_Now());
    struct tm t;
    memset(&t, 0, sizeof t);
    localtime_r(&now, &t);

    // The answer to a proof-of-life request says nothing new.
    if (TakeOver_IsProbeAnswer(camera))
        return 0;
    PayloadText(packet, 2, camera->versionText, sizeof camera->versionText);
    _VersionInformation info;
    AnalyzeVersionInformation(camera->versionText, &info);

    const char *name = CameraName(camera);
    const bool family3 = info.versionFamily == 3;
    if (family3 || info.versionNumber >= kMinVersion) {
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "%s连接成功\n", name);
        // The family-3 line pads the year with spaces, the other with zeros.
        Console_Printf(family3 ? "%s connected in %4d-%02d-%02d %02d:%02d:%02d\n"
                       : "%s connected in %04d-%02d-%02d %02d:%02d:%02d\n",
               name, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
               t.tm_min, t.tm_sec);
        camera->linkState = QV_LINK_ONLINE;
        if (g_ComWay.load() == QV_NAME_BY_IP || camera->deviceId[0] != '\0')
            LinkEvent_Online(camera);
    } else {
        WriteLog(QV_LOG_FATAL, QV_SENDER_SERVER, "%s被下线,版本太低,请升级！\n",
                 name);
        camera->linkState = QV_LINK_REFUSED;
        LinkEvent_Ended(camera, QV_REASON_VERSION);
    }
    return 0;
}

int F_Command(Packet *packet, _IPCAMInfo *camera)
{
    if (packet == nullptr || camera == nullptr)
        return -1;
    byte ok = 0x00;
    // The camera is answered before the white-list step runs.
    RespondCommand(packet, &ok, 1, packet->packetIndex, camera);
    WhiteList_OnFFrame(camera);
    return 0;
}

// Frames taken without action.
int B_Command(Packet *packet, _IPCAMInfo *) { return packet ? 0 : -1; }
int E_Command(Packet *packet, _IPCAMInfo *) { return packet ? 0 : -1; }
int G_Command(Packet *packet, _IPCAMInfo *) { return packet ? 0 : -1; }
int R_Command(Packet *packet, _IPCAMInfo *) { return packet ? 0 : -1; }
int L_Command(Packet *packet, _IPCAMInfo *) { return packet ? 0 : -1; }
int M_Command(Packet *packet, _IPCAMInfo *) { return packet ? 0 : -1; }
int O_Command(Packet *packet, _IPCAMInfo *) { return packet ? 0 : -1; }
int P_Command(Packet *packet, _IPCAMInfo *) { return packet ? 0 : -1; }
int Q_Command(Packet *packet, _IPCAMInfo *) { return packet ? 0 : -1; }
int N129_Command(Packet *packet, _IPCAMInfo *) { return packet ? 0 : -1; }

// Unlike the handlers above, an empty payload is an error here.
int N130_Command(Packet *packet, _IPCAMInfo *)
{
    if (packet == nullptr || packet->dataLength == 0)
        return -1;
    return 0;
}

// ---- version texts ---------------------------------------------------------------

// Copies text[from, to) into out of size bytes; longer pieces are cut.
static void CopyPiece(const char *text, size_t from, size_t to, char *out,
                      size_t size)
{
    // A reversed or empty range copies nothing and still terminates out, whose size must be at
    // least 1.
    size_t n = to > from ? to - from : 0;
    if (n > size - 1)
        n = size - 1;
    memcpy(out, text + from, n);
    out[n] = '\0';
}

// Splits a version text into its codes and rates it. "IPC_Vemora_A_4.1" gives model "A", second
// code "VE" and version part "4.1"; "HWB.CN.UE.A.4.1" gives family 2, those three codes and the
// same version part. An unknown prefix returns -1 with notation -1 and the text kept in fullText.
int AnalyzeVersionInformation(const char *text, _VersionInformation *out)
{
    if (text == nullptr || out == nullptr)
        return -1;
    memset(out, 0, sizeof *out);
    out->notation = -1;
    snprintf(out->fullText, sizeof out->fullText, "%s", text);
    // Parsing works on the stored copy, so a text longer than fullText is read as cut.
    const char *s = out->fullText;
    size_t len = strlen(s);

    if (strncmp(s, "IPC_Vemora_", 11) == 0) {
        out->versionFamily = 0;
        out->notation = 0;
        snprintf(out->firstCode, sizeof out->firstCode, "CN");
        size_t end = 11;
        while (end < len && s[end] != '_')
            ++end;
        CopyPiece(s, 11, end, out->modelCode, sizeof out->modelCode);
        char m = out->modelCode[0];
        if (m == 'A' || m == 'C')
            snprintf(out->secondCode, sizeof out->secondCode, "VE");
        else if (m == 'B' || m == 'D' || m == 'E' || m == 'G')
            snprintf(out->secondCode, sizeof out->secondCode, "UE");
        // Without a second underscore the version part stays empty.
        if (end < len)
            CopyPiece(s, end + 1, len, out->versionPart, sizeof out->versionPart);
    } else if (strncmp(s, "HWA.", 4) == 0 || strncmp(s, "HWB.", 4) == 0 ||
               strncmp(s, "HWE.", 4) == 0) {
        out->versionFamily = s[2] == 'A' ? 1 : s[2] == 'B' ? 2 : 3;
        out->notation = 1;
        char *pieces[3] = {out->firstCode, out->secondCode, out->modelCode};
        size_t pos = 4;
        for (int k = 0; k < 3 && pos <= len; ++k) {
            size_t end = pos;
            while (end < len && s[end] != '.')
                ++end;
            // The size of firstCode serves for all three targets, so none of them may be smaller.
            CopyPiece(s, pos, end, pieces[k], sizeof out->firstCode);
            if (end >= len) {
                pos = len + 1;   // the text ended: later members stay empty
                break;
            }
            pos = end + 1;
            // After the third code the whole remainder is the version, dots included.
            if (k == 2)
                CopyPiece(s, pos, len, out->versionPart, sizeof out->versionPart);
        }
    } else {
        return -1;
    }
    out->versionNumber = AnalyzeVersionToInt(out->modelCode, out->versionPart);
    return 0;
}

static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Packs major from bit 16 up, minor from bit 8 and a letter A to Z as 1 to 26 in the low bits:
// "4.1B" gives 0x40102. It then shifts the number by model onto the scale of model A. A missing
// digit where a number must start gives 0xFFFFFFFF.
unsigned int AnalyzeVersionToInt(char *model, char *digits)
{
    if (model == nullptr || digits == nullptr)
        return 0xFFFFFFFFu;
    const char *p = digits;
    // Decimal values wrap like the unsigned number they go into.
    unsigned int major = 0;
    if (!IsDigit(*p))
        return 0xFFFFFFFFu;
    while (IsDigit(*p))
        major = major * 10 + static_cast<unsigned int>(*p++ - '0');
    unsigned int number = major << 16;
    if (*p != '\0') {
        // Any single character counts as the separator. "4" alone is complete and gives 0x40000,
        // but "4." lacks its minor digits.
        ++p;
        if (!IsDigit(*p))
            return 0xFFFFFFFFu;
        unsigned int minor = 0;
        while (IsDigit(*p))
            minor = minor * 10 + static_cast<unsigned int>(*p++ - '0');
        number |= minor << 8;
        if (*p >= 'A' && *p <= 'Z')
            number |= static_cast<unsigned int>(*p - 'A' + 1);
    }
    if (number == 0)
        return 0;

    // Decided before an offset is added: low means major 0 or 1, and such versions get a larger
    // offset that also raises the minor part.
    bool low = number <= 0x1FFFF;
    // Addition is needed because minor parts can carry: C at 1.2 gives 0x10200 + 0x20300 =
    // 0x30500. An empty or unlisted model gives 0.
    switch (model[0]) {
    case 'A': break;
    case 'B': number += low ? 0x20100 : 0x20000; break;
    case 'C':
    case 'D': number += low ? 0x20300 : 0x20000; break;
    case 'E': number += low ? 0x20B00 : 0x20000; break;
    case 'G': number += low ? 0x20D00 : 0x20000; break;
    default: number = 0; break;
    }
    return number;
}
