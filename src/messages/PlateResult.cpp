// J frames: a plate result header, then the picture in 1024-byte pieces.
// The picture is assembled in the record's buffer; the last piece either
// re-requests what is missing or completes the picture, which is then saved,
// its tail record read, and handed to the application.
//
// What a camera sends is checked before it is used:
//  * A header is refused when it is a short header of fewer than 21 bytes,
//    announces a size of 0 or above QV_IMAGE_MAX, or carries a packetCount
//    other than the one its size needs (last piece 1 to 1024 bytes).  It is
//    still answered with 00, but it ends the transfer: no buffer, its result
//    data is not taken, and the pieces that follow are dropped.
//  * A piece is dropped (neither stored nor flagged, not answered) when its
//    index is 1024 or more, its packetCount is not the one of the current
//    picture's size, or it would reach beyond that size.
//  * A missing list longer than 341 entries is cut to its first 341.
// Each header also clears the picture path, so that a picture never goes
// into the file that was named for an earlier one.  A picture is delivered
// once: a last piece while no transfer is open (a re-send after the
// delivery) is answered as any last piece but delivers nothing.  A picture
// whose file could not be made or written whole is still delivered, with an
// empty path, and a level-2 log line names the path and the cause.
#include "qvpark_internal.h"
#include "messages/PieceStore.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const int kLongHeaderLen = 65;
static const int kShortHeaderLen = 21;
static const int kMissingMax = 341;   // entries that fit 1023 payload bytes

static unsigned int GetBe32(const byte *p)
{
    return static_cast<unsigned int>(p[0]) << 24 |
           static_cast<unsigned int>(p[1]) << 16 |
           static_cast<unsigned int>(p[2]) << 8 | static_cast<unsigned int>(p[3]);
}

static char *PutTwoDigits(char *p, int value)
{
    p[0] = static_cast<char>('0' + value / 10);
    p[1] = static_cast<char>('0' + value % 10);
    return p + 2;
}

static bool TwoDigits(int value) { return value >= 0 && value <= 99; }

void TimeStamp_FromTm(const struct tm *tm, char *out)
{
    const int year = tm->tm_year + 1900;
    if (year < 1000 || year > 9999 || !TwoDigits(tm->tm_mon + 1) ||
        !TwoDigits(tm->tm_mday) || !TwoDigits(tm->tm_hour) ||
        !TwoDigits(tm->tm_min) || !TwoDigits(tm->tm_sec)) {
        // Other widths: as the format writes them, cut to 19 bytes.
        char text[64];
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year,
                 tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                 tm->tm_sec);
        memcpy(out, text, 19);
        out[19] = '\0';
        return;
    }
    char *p = PutTwoDigits(out, year / 100);
    p = PutTwoDigits(p, year % 100);
    *p++ = '-';
    p = PutTwoDigits(p, tm->tm_mon + 1);
    *p++ = '-';
    p = PutTwoDigits(p, tm->tm_mday);
    *p++ = ' ';
    p = PutTwoDigits(p, tm->tm_hour);
    *p++ = ':';
    p = PutTwoDigits(p, tm->tm_min);
    *p++ = ':';
    p = PutTwoDigits(p, tm->tm_sec);
    *p = '\0';
}

char *TimeStamp2Str(unsigned int stamp, char *out)
{
    if (out == nullptr)
        return nullptr;
    // Converted on every call: the zone follows tzset.
    time_t t = static_cast<time_t>(stamp);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    localtime_r(&t, &tm);
    TimeStamp_FromTm(&tm, out);   // the caller's 20 bytes
    return out;
}

struct HeldPicture;
static void SetAside(_IPCAMInfo *camera, HeldPicture *p, const char *why);

void PlateResult_Release(_IPCAMInfo *camera)
{
    if (camera == nullptr)
        return;
    SlotExtra *x = SlotExtraOf(camera);
    if (x != nullptr && x->heldPicture != nullptr) {
        SetAside(camera, x->heldPicture, "the link ended before the online event");
        x->heldPicture = nullptr;
    }
    free(camera->imageBuffer);
    camera->imageBuffer = nullptr;
    camera->imageTransferActive = 0;
}

// The picture's bytes from piece `index` on (offset (index - 1) * 1024) up
// to the end of that piece or of the picture, from `from` bytes into the
// piece.
static void ZeroPieceRest(_IPCAMInfo *camera, unsigned int index,
                          unsigned int from)
{
    unsigned int offset = (index - 1) * kPieceSize;
    unsigned int end = offset + kPieceSize;
    if (end > camera->imageSize)
        end = camera->imageSize;
    if (offset + from < end)
        memset(camera->imageBuffer + offset + from, 0, end - offset - from);
}

// A reused buffer holds an earlier picture: the pieces that never came read
// as zeros, as in a fresh buffer.
static void ZeroMissingPieces(_IPCAMInfo *camera)
{
    if (camera->imageBuffer == nullptr)
        return;
    unsigned int count = PacketCountFor(camera->imageSize);
    for (unsigned int i = 1; i < count && i < sizeof camera->imagePacketSeen; ++i)
        if (camera->imagePacketSeen[i] == 0)
            ZeroPieceRest(camera, i, 0);
}

// A new picture's buffer (null when none could be had) of `capacity` bytes:
// nothing searched, nothing written, the first piece expected.
static void StartPicture(_IPCAMInfo *camera, size_t capacity)
{
    SlotExtra *x = SlotExtraOf(camera);
    if (x == nullptr)
        return;
    const bool buffer = camera->imageBuffer != nullptr;
    x->jpegScanned = buffer ? 0 : -1;
    x->jpegEnd = -1;
    x->picWritten = 0;
    x->picCapacity = static_cast<unsigned int>(capacity);   // at most QV_IMAGE_MAX rounded up
    x->picNext = buffer ? 1 : 0;
    ++x->picSerial;
}

// The JPEG end as JPEGTailInfo_GetJPEGEndAddr gives it when the tracking
// knows it, -2 otherwise.
static int KnownJpegEnd(_IPCAMInfo *camera)
{
    SlotExtra *x = SlotExtraOf(camera);
    if (x == nullptr || x->jpegScanned < 0)
        return -2;
    if (x->jpegEnd >= 0)
        return x->jpegEnd;
    return static_cast<unsigned int>(x->jpegScanned) == camera->imageSize ? -1 : -2;
}

// The furthest byte written into the picture so far, and the piece that
// would follow the last one: its payload may be decoded straight into its
// place while nothing from there on has been written (what a piece that is
// then refused leaves there is never seen: a later copy or the zeros of a
// missing piece cover it).
static void NoteWritten(_IPCAMInfo *camera, SlotExtra *x, unsigned int index,
                        unsigned int offset, unsigned int len, bool first,
                        unsigned int count)
{
    if (x == nullptr)
        return;
    unsigned int end = offset + len;
    if (first) {
        // ZeroPieceRest filled the rest of its place.
        unsigned int place = offset + kPieceSize;
        end = place < camera->imageSize ? place : camera->imageSize;
        if (end < offset + len)
            end = offset + len;
    }
    if (end > x->picWritten)
        x->picWritten = end;
    x->picNext = index + 1 < count ? index + 1 : 0;
}

__attribute__((always_inline)) static inline unsigned char *
NextPlace(_IPCAMInfo *camera, SlotExtra *x, unsigned int *index, unsigned int *room)
{
    if (x == nullptr || x->picNext == 0 || camera->imageTransferActive != 1 ||
        camera->imageBuffer == nullptr)
        return nullptr;
    unsigned int offset = (x->picNext - 1) * kPieceSize;
    if (offset < x->picWritten || offset >= camera->imageSize || offset >= x->picCapacity)
        return nullptr;
    *index = x->picNext;
    *room = x->picCapacity - offset;
    return camera->imageBuffer + offset;
}

unsigned char *PlateResult_NextPiecePlace(_IPCAMInfo *camera, SlotExtra *x,
                                          unsigned int *index, unsigned int *room)
{
    return NextPlace(camera, x, index, room);
}

bool PlateResult_TakePlacedPiece(_IPCAMInfo *camera, SlotExtra *x, unsigned int index,
                                 unsigned int count, unsigned int len, const byte *payload,
                                 int pair, unsigned char **next, unsigned int *nextIndex,
                                 unsigned int *nextRoom)
{
    // OnPiece's checks, and the cases it treats as more than a store: the
    // last piece, another place.
    if (x == nullptr || index != x->picNext || index + 1 >= count ||
        index >= sizeof camera->imagePacketSeen || count != PacketCountFor(camera->imageSize))
        return false;
    const unsigned int offset = (index - 1) * kPieceSize;
    if (offset > camera->imageSize || len > camera->imageSize - offset ||
        camera->imageBuffer == nullptr || payload != camera->imageBuffer + offset)
        return false;
    const bool first = camera->imagePacketSeen[index] == 0;
    camera->imagePacketSeen[index] = 1;
    if (len > 0)
        TrackJpegEnd(camera, x, offset, len, pair);
    if (first)
        ZeroPieceRest(camera, index, len);
    NoteWritten(camera, x, index, offset, len, first, count);
    *next = NextPlace(camera, x, nextIndex, nextRoom);
    return true;
}

// The pieces of the plate line: each appended when it fits, else the text
// is given up (null from then on).
static char *PutBytes(char *p, const char *end, const char *bytes, size_t length)
{
    if (p == nullptr || length > static_cast<size_t>(end - p))
        return nullptr;
    memcpy(p, bytes, length);
    return p + length;
}

template <size_t N>
static char *PutFixed(char *p, const char *end, const char (&text)[N])
{
    return PutBytes(p, end, text, N - 1);
}

static char *PutText(char *p, const char *end, const char *text)
{
    return PutBytes(p, end, text, strlen(text));
}

static char *PutNumber(char *p, const char *end, int value)
{
    char digits[12];
    return PutBytes(p, end, digits, Log_PutInt(digits, value));
}

size_t PlateResult_LogText(char *out, size_t size, const char *name,
                           const char *plate, const char *color, int confidence,
                           const char *stamp, const int coord[4])
{
    // The pieces of "Recv(%s):车牌:%s,颜色:%s,可信度:%d,抓拍时间戳:%s,
    // 车牌坐标:{%d,%d,%d,%d}\n", without a formatting pass.
    const char *end = out + size;
    char *p = PutFixed(out, end, "Recv(");
    p = PutText(p, end, name);
    p = PutFixed(p, end, "):车牌:");
    p = PutText(p, end, plate);
    p = PutFixed(p, end, ",颜色:");
    p = PutText(p, end, color);
    p = PutFixed(p, end, ",可信度:");
    p = PutNumber(p, end, confidence);
    p = PutFixed(p, end, ",抓拍时间戳:");
    p = PutText(p, end, stamp);
    p = PutFixed(p, end, ",车牌坐标:{");
    for (int k = 0; k < 4; ++k) {
        if (k > 0)
            p = PutFixed(p, end, ",");
        p = PutNumber(p, end, coord[k]);
    }
    p = PutFixed(p, end, "}\n");
    return p != nullptr ? static_cast<size_t>(p - out) : 0;
}

// A picture as the application gets it: everything the callback and the
// plate line need, taken from the record at its delivery.
struct HeldPicture {
    unsigned char *buffer;
    size_t capacity;
    unsigned int size;
    unsigned int stamp;
    char path[sizeof(_IPCAMInfo::imagePath)];
    char plate[sizeof(_IPCAMInfo::plateNumber) + 1];
    char header[sizeof(_IPCAMInfo::plateHeaderText)];
    int color;
    int confidence;
    int extra;
    int coord[4];
};

// Callback (with the table lock released) and log line for picture p of
// camera.
static void HandOver(_IPCAMInfo *camera, HeldPicture *p)
{
    RecvImageCallbackFun callback = gRecvImageCallback.load();
    if (callback == nullptr)
        return;

    char name[sizeof camera->ipAddress];
    const char *cameraName = CameraName(camera);
    const size_t nameLength = strnlen(cameraName, sizeof name - 1);
    memcpy(name, cameraName, nameLength);
    name[nameLength] = '\0';

    // Only this thread moves records, so the record stays put meanwhile.
    // In UTF-8 mode the texts of the camera reach the application converted.
    char plateApi[sizeof p->plate * 2], headerApi[sizeof p->header * 2];
    char *plateText = const_cast<char *>(
        Text_FromWire(p->plate, sizeof p->plate, plateApi, sizeof plateApi));
    char *headerText = const_cast<char *>(
        Text_FromWire(p->header, sizeof p->header, headerApi, sizeof headerApi));
    if (SlotExtra *x = SlotExtraOf(camera))
        ++x->platesDelivered;
    int depth = Ipinfo_Mutex_ReleaseAll();
    LinkEvent_Deliver();   // a camera's online event comes before its plates
    callback(name, p->buffer, static_cast<int>(p->size), p->path, p->color, plateText,
             p->confidence, headerText, p->extra, p->coord[0], p->coord[1], p->coord[2],
             p->coord[3]);
    Ipinfo_Mutex_Reacquire(depth);

    // Stamp and text only for a line that is written.
    if (!Log_Wants(QV_LOG_INFO, QV_SENDER_CLIENT))
        return;
    char color[3] = "";   // a code without a colour text logs none
    CarPlateColor2Str(p->color, color);
    char stamp[20];
    TimeStamp2Str(p->stamp, stamp);
    char text[256];   // 160 bytes at most: 15-byte texts, 11-byte numbers
    size_t length = PlateResult_LogText(text, sizeof text, name, p->plate, color,
                                        p->confidence, stamp, p->coord);
    if (length == 0)
        return;
    // Written after the application has the picture: the receive loop may
    // hold it and write it with the next lines (see WriteLog.cpp).
    Log_HoldOnThisThread(Server_OnReceiveThread());
    Log_WriteText(QV_LOG_INFO, QV_SENDER_CLIENT, text, length);
    Log_HoldOnThisThread(false);
}

// Naming by ID, a picture goes out only after the camera's online event,
// which its D frame brings.
static bool BeforeOnlineEvent(_IPCAMInfo *camera)
{
    return LinkEvent_BeforeOnline(camera);
}

static void FreeHeld(HeldPicture *p)
{
    if (p == nullptr)
        return;
    PicturePool_Give(p->buffer, p->capacity);
    free(p);
}

// A held picture that will never be handed over: logged and counted.
static void SetAside(_IPCAMInfo *camera, HeldPicture *p, const char *why)
{
    if (SlotExtra *x = SlotExtraOf(camera))
        ++x->picturesSetAside;
    WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
             "%s: picture not delivered (%s), path [%s]\n", camera->ipAddress, why,
             p != nullptr ? p->path : "");
    FreeHeld(p);
}

// Save, tail record, then the hand-over, or the picture is held until the
// camera's online event.
static void Deliver(_IPCAMInfo *camera)
{
    ZeroMissingPieces(camera);
    // The application gets the path of a file that holds this picture, or
    // an empty path and a log line that says why there is none.
    char cause[160];
    if (ImageStorage_SaveNew(camera->imageBuffer,
                             static_cast<int>(camera->imageSize),
                             camera->imagePath, sizeof camera->imagePath, cause,
                             sizeof cause) < 0) {
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "%s图片保存失败[路径:%s,原因:%s]\n",
                 CameraName(camera), camera->imagePath, cause);
        memset(camera->imagePath, 0, sizeof camera->imagePath);
    }

    TailInfo tail;
    if (TailInfo_Read(camera->imageBuffer, static_cast<int>(camera->imageSize),
                      KnownJpegEnd(camera), &tail) != 0) {
        tail.plateCoord1 = tail.plateCoord2 = 0;
        tail.plateCoord3 = tail.plateCoord4 = 0;
    }

    const bool hold = BeforeOnlineEvent(camera);
    if (!hold && gRecvImageCallback.load() == nullptr)
        return;
    HeldPicture local;
    HeldPicture *p = &local;
    if (hold) {
        p = static_cast<HeldPicture *>(malloc(sizeof *p));
        if (p == nullptr) {
            SetAside(camera, nullptr, "out of memory");
            return;
        }
    }
    SlotExtra *x = SlotExtraOf(camera);
    p->buffer = camera->imageBuffer;
    p->capacity = x != nullptr ? x->picCapacity : 0;
    p->size = camera->imageSize;
    p->stamp = camera->imageTimeStamp;
    memcpy(p->path, camera->imagePath, sizeof p->path);
    p->path[sizeof p->path - 1] = '\0';
    // A plate text may fill all 15 bytes of the record without a terminator.
    memcpy(p->plate, camera->plateNumber, sizeof camera->plateNumber);
    p->plate[sizeof camera->plateNumber] = '\0';
    memcpy(p->header, camera->plateHeaderText, sizeof p->header);
    p->header[sizeof p->header - 1] = '\0';
    p->color = camera->plateColor;
    p->confidence = camera->plateConfidence;
    p->extra = camera->plateExtraByte;
    p->coord[0] = static_cast<int>(tail.plateCoord1);
    p->coord[1] = static_cast<int>(tail.plateCoord2);
    p->coord[2] = static_cast<int>(tail.plateCoord3);
    p->coord[3] = static_cast<int>(tail.plateCoord4);
    if (!hold) {
        HandOver(camera, p);
        return;
    }
    // The buffer goes with the held picture; the transfer ends without it.
    camera->imageBuffer = nullptr;
    if (x->heldPicture != nullptr)
        SetAside(camera, x->heldPicture, "a later picture came before the online event");
    x->heldPicture = p;
}

void PlateResult_DeliverHeld(_IPCAMInfo *camera)
{
    SlotExtra *x = SlotExtraOf(camera);
    if (x == nullptr || x->heldPicture == nullptr || BeforeOnlineEvent(camera))
        return;
    HeldPicture *p = x->heldPicture;
    x->heldPicture = nullptr;
    HandOver(camera, p);
    FreeHeld(p);
}

static void EndTransfer(_IPCAMInfo *camera)
{
    memset(camera->imagePacketSeen, 0, sizeof camera->imagePacketSeen);
    memset(camera->imagePath, 0, sizeof camera->imagePath);
    SlotExtra *x = SlotExtraOf(camera);
    // For the next picture; StartPicture noted what Take gave with it.
    PicturePool_Give(camera->imageBuffer, x != nullptr ? x->picCapacity : 0);
    camera->imageBuffer = nullptr;
    camera->imageTransferActive = 0;
    if (x != nullptr)
        x->picNext = 0;
}

static void OnHeader(Packet *packet, _IPCAMInfo *camera)
{
    if (camera->imageTransferActive == 1 &&
        packet->timeStamp != camera->imageTimeStamp)
        Deliver(camera);   // abandoned by the camera: as far as it came

    const byte *d = packet->data;
    const int len = d != nullptr ? packet->dataLength : 0;
    bool isLong = len == kLongHeaderLen;
    bool valid = isLong || len >= kShortHeaderLen;
    unsigned int size = 0;
    if (valid)
        size = GetBe32(d + (isLong ? 61 : 17));
    valid = valid && size > 0 && size <= QV_IMAGE_MAX &&
            packet->packetCount == PacketCountFor(size);

    EndTransfer(camera);
    camera->imageTimeStamp = packet->timeStamp;
    byte ok = 0x00;
    if (!valid) {
        // Answered so that the camera goes on; its pieces find no transfer.
        camera->imageSize = 0;
        RespondCommand(packet, &ok, 1, packet->packetIndex, camera);
        return;
    }

    if (isLong) {
        memcpy(camera->plateHeaderText, d + 1, 28);
        camera->plateHeaderText[28] = '\0';
        camera->plateColor = d[29];
        memcpy(camera->plateNumber, d + 30, sizeof camera->plateNumber);
        camera->plateConfidence = d[45] << 8 | d[46];
        camera->plateExtraByte = d[47];
        memcpy(camera->plateHeaderRaw, d + 1, 60);
    } else {
        memcpy(camera->plateHeaderRaw, d + 1, 16);
    }
    camera->imageSize = size;
    camera->imageTransferActive = 1;
    RespondCommand(packet, &ok, 1, packet->packetIndex, camera);

    // Not zeroed: every byte is written before the picture is handed on.
    size_t capacity = 0;
    camera->imageBuffer = PicturePool_Take(size, &capacity);
    StartPicture(camera, capacity);
    if (camera->imageBuffer == nullptr)
        return;   // active without a buffer: pieces are only flagged
    CreateImageName(camera);
}

static void OnPiece(Packet *packet, _IPCAMInfo *camera)
{
    const unsigned int index = packet->packetIndex;
    const unsigned int count = packet->packetCount;
    if (index >= sizeof camera->imagePacketSeen || index >= count)
        return;
    if (packet->timeStamp != camera->imageTimeStamp) {
        // Of another picture (a late re-send of the last one): it is not
        // this picture's.  Its picture is over for us: a last piece is told
        // that nothing more is wanted of it.
        if (SlotExtra *x = SlotExtraOf(camera))
            ++x->piecesStale;
        if (index == count - 1)
            RespondCommand(packet, nullptr, 0, packet->packetIndex, camera);
        return;
    }
    if (count != PacketCountFor(camera->imageSize))
        return;   // not a piece of the current picture's size
    const bool last = index == count - 1;
    const unsigned int offset = (last ? count - 2 : index - 1) * kPieceSize;
    const unsigned int len = packet->data != nullptr ? packet->dataLength : 0;
    if (offset > camera->imageSize || len > camera->imageSize - offset)
        return;

    SlotExtra *x = SlotExtraOf(camera);
    const bool first = camera->imagePacketSeen[index] == 0;
    camera->imagePacketSeen[index] = 1;
    if (camera->imageBuffer != nullptr && len > 0) {
        // Decoded in place already when it came as expected.
        if (packet->data != camera->imageBuffer + offset)
            memcpy(camera->imageBuffer + offset, packet->data, len);
        TrackJpegEnd(camera, x, offset, len, Frame_PayloadJpegMarker());
    }
    // A short piece: the rest of its place reads as zeros, or as what an
    // earlier copy of the same piece wrote there.
    if (camera->imageBuffer != nullptr && first)
        ZeroPieceRest(camera, index, len);
    NoteWritten(camera, x, index, offset, len, first, count);
    if (!last)
        return;

    byte list[kMissingMax * 3];
    int entries = 0;
    for (unsigned int i = 1; i + 1 < count && entries < kMissingMax; ++i) {
        if (camera->imagePacketSeen[i] == 1)
            continue;
        list[entries * 3] = static_cast<byte>(i >> 8);
        list[entries * 3 + 1] = static_cast<byte>(i);
        list[entries * 3 + 2] = 0x01;
        ++entries;
    }
    if (entries > 0) {
        if (SlotExtra *x = SlotExtraOf(camera))
            x->piecesRerequested += static_cast<unsigned int>(entries);
        RespondCommand(packet, list, entries * 3, packet->packetIndex, camera);
        return;
    }
    RespondCommand(packet, nullptr, 0, packet->packetIndex, camera);
    // A last piece that belongs to no open transfer (a re-send of one that
    // was delivered) is answered, but its picture went out already.
    if (camera->imageTransferActive == 1)
        Deliver(camera);
    EndTransfer(camera);
}

int J_Command(Packet *packet, _IPCAMInfo *camera)
{
    if (packet == nullptr)
        return -1;
    if (camera == nullptr)
        return 0;
    if (packet->packetIndex == 0)
        OnHeader(packet, camera);
    else
        OnPiece(packet, camera);
    return 0;
}
