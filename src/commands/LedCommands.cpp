// LED display: the parking-record P frame, the fixed messages and free-space
// counts of the Z3 frame and the free text of the ZF1 frame.
#include "qvpark_internal.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

static const unsigned char kCodeP = 0x50;
static const unsigned char kCodeZ = 0x5A;

// The P head keeps one byte per start offset, so the payload ends by 255.
static const int kPHeadSize = 25;
static const int kPPayloadMax = 255;
static const int kPItems = 12;
// Any payload of at most this many bytes fits a frame even fully escaped.
static const int kPayloadBuffer = 1024;

static const char kZF1Default[] = "01|00000000;";
static const int kZF1Head = 5;

static const char *ColourName(int code)
{
    switch (code) {
    case 0: return "红色";
    case 1: return "双色";
    case 2: return "绿色";
    default: return "未知";
    }
}

// One item of the P payload: a text (the caller's or its default) or a byte.
struct PItem {
    const char *text;
    int length;
    bool isByte;
    byte value;
};

static void TextItem(PItem *item, const char *given, const char *fallback)
{
    const char *text = (given != nullptr && given[0] != '\0') ? given : fallback;
    item->text = text;
    // Anything longer than the buffer is refused anyway; do not scan further.
    item->length = static_cast<int>(strnlen(text, kPayloadBuffer));
    item->isByte = false;
    item->value = 0;
}

static void ByteItem(PItem *item, int value)
{
    item->text = nullptr;
    item->length = 1;
    item->isByte = true;
    item->value = static_cast<byte>(value & 0xFF);
}

// Defaults that depend on the time of the call.
struct PDefaults {
    char monthDayTime[48];
    char year[16];
};

static void MakeDefaults(PDefaults *d)
{
    time_t now = static_cast<time_t>(Clock_Now());
    struct tm t;
    memset(&t, 0, sizeof t);
    localtime_r(&now, &t);
    snprintf(d->monthDayTime, sizeof d->monthDayTime, "%02d%02d%02d%02d",
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
    snprintf(d->year, sizeof d->year, "%04d", t.tm_year + 1900);
}

// Writes the payload into buffer (kPayloadBuffer bytes); returns its length,
// or -4 when it would pass kPPayloadMax.
static int BuildP(const PItem items[kPItems], byte *buffer)
{
    int total = kPHeadSize;
    for (int k = 0; k < kPItems; ++k)
        total += items[k].length;
    if (total > kPPayloadMax)
        return QV_ERR_TEXT_TOO_LONG_P;

    memset(buffer, 0, kPayloadBuffer);
    buffer[0] = 0x01;
    int position = kPHeadSize;
    for (int k = 0; k < kPItems; ++k) {
        buffer[1 + 2 * k] = 0x00;
        buffer[2 + 2 * k] = static_cast<byte>(position & 0xFF);
        if (items[k].isByte)
            buffer[position] = items[k].value;
        else
            memcpy(buffer + position, items[k].text, items[k].length);
        position += items[k].length;
    }
    return position;
}

// The sequence of both P functions once the items are known.  The length
// check is an argument check: it stands before the look-up and consumes no
// serial.
static int SendP(char *target, const char *function, const PItem items[kPItems])
{
    byte payload[kPayloadBuffer];
    int length = BuildP(items, payload);
    if (length < 0)
        return length;
    _IPCAMInfo *record = CmdSend_Lock(target, function);
    if (record == nullptr)
        return -2;
    int result = CmdSend_Frame(record, target, function, NextTimeStamp(), kCodeP,
                               payload, length);
    result = CmdSend_Unlock(result, target, result == 0 ? function : nullptr);
    return result;
}

extern "C" int qvparkLedShow_P(char *target, int ledColor, char *entryTime,
                               char *exitTime, char *item3, char *item4,
                               char *item5, int item6, char *item7, int item8,
                               char *plateNumber, char *item10, char *item11,
                               char *item12)
{
    if (CmdSend_CheckName(target) < 0)
        return -1;
    if (entryTime == nullptr || exitTime == nullptr || item3 == nullptr ||
        item4 == nullptr || item5 == nullptr || item7 == nullptr ||
        plateNumber == nullptr || item10 == nullptr || item11 == nullptr ||
        item12 == nullptr)
        return -1;
    // In UTF-8 mode the texts go out as their GB2312 form; one item longer
    // than a whole record is too long anyway.
    char wire[10][256];
    char **texts[10] = {&entryTime, &exitTime, &item3, &item4, &item5,
                        &item7, &plateNumber, &item10, &item11, &item12};
    for (int k = 0; k < 10; ++k) {
        int r = Text_ToWire(texts[k], wire[k], sizeof wire[k]);
        if (r != 0)
            return r > 0 ? QV_ERR_TEXT_TOO_LONG_P : r;
    }

    PDefaults d;
    MakeDefaults(&d);
    PItem items[kPItems];
    TextItem(&items[0], entryTime, d.monthDayTime);
    TextItem(&items[1], exitTime, d.monthDayTime);
    TextItem(&items[2], item3, "未知");
    TextItem(&items[3], item4, "未知");
    TextItem(&items[4], item5, "000000");
    ByteItem(&items[5], item6);
    TextItem(&items[6], item7, "0");
    ByteItem(&items[7], item8);
    TextItem(&items[8], plateNumber, "00000000");
    TextItem(&items[9], item10, "000000");
    TextItem(&items[10], item11, "0000000");
    TextItem(&items[11], item12, d.year);

    int result = SendP(target, "qvparkLedShow_P", items);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkLedShow_P(P:50)成功,[屏颜色:%s,进场时间:%s,"
                 "出场时间:%s,车牌号码:%s]\n",
                 target, ColourName(ledColor), entryTime, exitTime,
                 plateNumber);
    return result;
}

extern "C" int qvparkLedShow(char *target, char *plateNumber)
{
    if (CmdSend_CheckName(target) < 0 || plateNumber == nullptr)
        return -1;
    char wire[256];
    int converted = Text_ToWire(&plateNumber, wire, sizeof wire);
    if (converted != 0)
        return converted > 0 ? QV_ERR_TEXT_TOO_LONG_P : converted;

    PDefaults d;
    MakeDefaults(&d);
    PItem items[kPItems];
    TextItem(&items[0], "", d.monthDayTime);
    TextItem(&items[1], "", d.monthDayTime);
    TextItem(&items[2], "", "未知");
    TextItem(&items[3], "", "未知");
    TextItem(&items[4], "", "000000");
    ByteItem(&items[5], 0);
    TextItem(&items[6], "", "0");
    ByteItem(&items[7], 0);
    TextItem(&items[8], plateNumber, "00000000");
    TextItem(&items[9], "", "000000");
    TextItem(&items[10], "", "0000000");
    TextItem(&items[11], "", d.year);

    int result = SendP(target, "qvparkLedShow", items);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkLedShow(P:50)成功![车牌号码:%s]\n", target,
                 plateNumber);
    return result;
}

static const char *ModeName(int mode)
{
    return mode == 1 ? "汉字" : "数字";
}

static const char *MessageText(int code)
{
    static const char *const texts[] = {"已满", "空位", "车位已满",
                                        "非授权车辆", "入车请让行",
                                        "出车请让行"};
    return (code >= 1 && code <= 6) ? texts[code - 1] : "";
}

extern "C" int qvparkLedShow_Z3(char *target, int ledColor, int displayMode,
                                int displayValue)
{
    if (CmdSend_CheckName(target) < 0)
        return -1;
    _IPCAMInfo *record = CmdSend_Lock(target, "qvparkLedShow_Z3");
    if (record == nullptr)
        return -2;
    // The serial is taken before the arguments are checked: a refused call
    // still consumes one.
    unsigned int serial = NextTimeStamp();
    int refusal = 0;
    if (ledColor < 0 || ledColor > 2)
        refusal = -6;
    else if (displayMode != 1 && displayMode != 2)
        refusal = -5;
    else if (displayMode == 1 && (displayValue < 1 || displayValue > 6))
        refusal = -4;
    if (refusal != 0) {
        Ipinfo_Mutex_unlock();
        return refusal;
    }

    byte payload[15];
    memset(payload, 0, sizeof payload);
    payload[0] = 0x00;
    payload[1] = 0x03;
    payload[2] = 0x01;
    payload[3] = static_cast<byte>(ledColor);
    payload[4] = static_cast<byte>(displayMode);
    char content[32];
    if (displayMode == 1) {
        payload[5] = static_cast<byte>(displayValue);
        snprintf(content, sizeof content, "%s", MessageText(displayValue));
    } else {
        // Only the first four characters of a longer number are sent.
        char digits[16];
        snprintf(digits, sizeof digits, "%04d", displayValue);
        memcpy(payload + 5, digits, 4);
        snprintf(content, sizeof content, "剩余车位:%04d", displayValue);
    }
    memcpy(payload + 9, payload + 3, 6);

    int result = CmdSend_Frame(record, target, "qvparkLedShow_Z3", serial, kCodeZ,
                               payload, sizeof payload);
    result = CmdSend_Unlock(result, target, result == 0 ? "qvparkLedShow_Z3" : nullptr);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkLedShow_Z3(Z:5A)成功![颜色:%s 显示模式:%s "
                 "显示内容:%s]\n",
                 target, ColourName(ledColor), ModeName(displayMode), content);
    return result;
}

extern "C" int qvparkLedShow_ZF1(char *target, char *content)
{
    if (CmdSend_CheckName(target) < 0 || content == nullptr)
        return -1;
    // Any GB2312 form longer than 1019 bytes is refused below; one that
    // does not even fit this buffer is refused at once.
    char wire[4096];
    int converted = Text_ToWire(&content, wire, sizeof wire);
    if (converted != 0)
        return converted > 0 ? QV_ERR_TEXT_TOO_LONG_ZF1 : converted;
    _IPCAMInfo *record = CmdSend_Lock(target, "qvparkLedShow_ZF1");
    if (record == nullptr)
        return -2;
    unsigned int serial = NextTimeStamp();

    size_t length = strlen(content);
    if (length > 0 && content[length - 1] != ';') {
        Ipinfo_Mutex_unlock();
        return -4;
    }
    const char *text = length > 0 ? content : kZF1Default;
    size_t textLength = length > 0 ? length : sizeof kZF1Default - 1;
    // Bounded by the payload buffer, the frame fits even fully escaped.
    if (textLength > static_cast<size_t>(kPayloadBuffer - kZF1Head)) {
        Ipinfo_Mutex_unlock();
        return QV_ERR_TEXT_TOO_LONG_ZF1;
    }

    byte payload[kPayloadBuffer];
    payload[0] = 0x00;
    payload[1] = 0x0F;
    payload[2] = 0x00;
    payload[3] = 0x01;
    payload[4] = 0x01;
    memcpy(payload + kZF1Head, text, textLength);

    int result = CmdSend_Frame(record, target, "qvparkLedShow_ZF1", serial,
                               kCodeZ, payload,
                               kZF1Head + static_cast<int>(textLength));
    result = CmdSend_Unlock(result, target, result == 0 ? "qvparkLedShow_ZF1" : nullptr);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkLedShow_ZF1(Z:5A)成功![下发内容:%s]\n", target,
                 content);
    return result;
}
