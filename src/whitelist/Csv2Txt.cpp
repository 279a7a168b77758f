// CSV white list to the camera's TXT white-list file: titles recognised in
// Chinese or English, ten columns in the camera's order, time columns
// checked and normalised, the first bad line stops the conversion.
#include "qvpark_internal.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>


enum { kSlots = 36, kSlotSize = 50, kLineSize = 1024, kAbsent = 36 };

// Column positions in the CSV file; kAbsent when the header lacks the title.
static int user_t = 0;
static int name_t = kAbsent;
static int plate_t = kAbsent;
static int phone_t = kAbsent;
static int address_t = kAbsent;
static int type_t = kAbsent;
static int start_t = kAbsent;
static int end_t = kAbsent;
static int change_t = kAbsent;
static int card_t = kAbsent;
static int first_col_rows = 0;

static char userBuf[kSlots][kSlotSize];
static long starttime = 0;
static long endtime = 0;
static long lchtime = 0;

struct TitleEntry {
    const char *chinese;
    const char *english;
    int *position;
};

// Order of comparison of a header cell.
static const TitleEntry kTitles[] = {
    {"用户ID", "userId", &user_t},
    {"车辆类别", "carType", &type_t},
    {"用户名", "userName", &name_t},
    {"车牌号码", "carPlate", &plate_t},
    {"手机号", "phoneNumber", &phone_t},
    {"房号", "userAddress", &address_t},
    {"卡号", "cardID", &card_t},
    {"开始时间", "begin", &start_t},
    {"结束时间", "end", &end_t},
    {"变更时间", "changeTime", &change_t},
};

static void ResetLineState()
{
    memset(userBuf, 0, sizeof(userBuf));
    starttime = 0;
    endtime = 0;
    lchtime = 0;
}

// A header defines the columns afresh: nothing of an earlier header counts.
static void ResetPositions()
{
    user_t = 0;
    name_t = plate_t = phone_t = address_t = type_t = kAbsent;
    start_t = end_t = change_t = card_t = kAbsent;
    first_col_rows = 0;
}

static const char *Slot(int position)
{
    if (position < 0 || position >= kSlots)
        return "";
    return userBuf[position];
}

// Copies text into a slot, cut to 49 bytes without splitting a two-byte
// GB2312 character (lead 0xA1-0xF7, trail 0xA1-0xFE).
static void StoreCut(char *slot, const char *text)
{
    size_t len = strlen(text);
    size_t i = 0;
    while (i < len) {
        unsigned char c = (unsigned char)text[i];
        size_t w = 1;
        if (c >= 0xA1 && c <= 0xF7 && i + 1 < len) {
            unsigned char t = (unsigned char)text[i + 1];
            if (t >= 0xA1 && t <= 0xFE)
                w = 2;
        }
        if (i + w > kSlotSize - 1)
            break;
        i += w;
    }
    memcpy(slot, text, i);
    slot[i] = '\0';
}

// Cuts the next field out of line from *pos into field (kLineSize bytes).
// 1 field read, 0 end of line, -1 malformed quoting.
static int NextField(const char *line, size_t *pos, char *field)
{
    size_t p = *pos;
    size_t n = 0;
    if (line[p] == '\0')
        return 0;
    if (line[p] == '"') {
        size_t q = p + 1;
        for (;;) {
            char c = line[q];
            if (c == '\0')
                return -1;                       // no closing quote
            if (c == '"') {
                if (line[q + 1] == '"') {
                    field[n++] = '"';
                    q += 2;
                    continue;
                }
                if (line[q + 1] == ',') {
                    p = q + 2;
                    break;
                }
                if (line[q + 1] == '\0') {
                    p = q + 1;
                    break;
                }
                return -1;                       // quote followed by text
            }
            field[n++] = c;
            q++;
        }
    } else {
        while (line[p] != '\0' && line[p] != ',')
            field[n++] = line[p++];
        if (line[p] == ',')
            p++;
    }
    field[n] = '\0';
    for (size_t i = 0; i < n; i++)
        if (field[i] == '|')
            field[i] = ';';
    *pos = p;
    return 1;
}

static int Fail(int code, int row, int column, char *errText)
{
    ErrorInfo(code, row, column, errText);
    return code;
}

static int ConvertHeader(const char *line, char *out, char *errText)
{
    ResetPositions();
    char field[kLineSize];
    size_t pos = 0;
    int k = 0;
    int r;
    while ((r = NextField(line, &pos, field)) == 1) {
        if (k >= kSlots)
            return Fail(-12, 1, k, errText);
        StoreCut(userBuf[k], field);
        k++;
    }
    if (r < 0)
        return Fail(-12, 1, k, errText);
    first_col_rows = k;
    for (int i = 0; i < k; i++) {
        for (const TitleEntry &t : kTitles) {
            if (strcmp(userBuf[i], t.chinese) == 0 ||
                strcmp(userBuf[i], t.english) == 0) {
                *t.position = i;
                snprintf(userBuf[i], kSlotSize, "%s", t.english);
                break;
            }
        }
    }
    snprintf(out, kLineSize, "%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", Slot(user_t),
             Slot(name_t), Slot(plate_t), Slot(phone_t), Slot(address_t),
             Slot(type_t), Slot(start_t), Slot(end_t), Slot(change_t),
             Slot(card_t));
    ResetLineState();
    return 0;
}

static int ConvertData(const char *line, char *out, int lineIndex,
                       char *errText)
{
    int row = lineIndex + 1;
    char field[kLineSize];
    size_t pos = 0;
    int k = 0;
    int r;
    while ((r = NextField(line, &pos, field)) == 1) {
        if (k >= kSlots)
            return Fail(-12, row, k, errText);
        long *seconds = NULL;
        if (k == start_t)
            seconds = &starttime;
        else if (k == end_t)
            seconds = &endtime;
        else if (k == change_t)
            seconds = &lchtime;
        if (seconds != NULL) {
            if (istime(field) != 1)
                return Fail(-12, row, k, errText);
            int code = csvtime_conv(field, userBuf[k], seconds);
            if (code < 0)
                return Fail(code, row, k, errText);
        } else {
            StoreCut(userBuf[k], field);
        }
        k++;
    }
    if (r < 0)
        return Fail(-12, row, k, errText);
    if (starttime <= 0)
        return Fail(-12, row, start_t, errText);
    if (endtime <= 0)
        return Fail(-12, row, end_t, errText);
    if (lchtime <= 0)
        return Fail(-12, row, change_t, errText);
    if (endtime < starttime)
        return Fail(-8, row, 0, errText);
    if (endtime == starttime)
        return Fail(-9, row, 0, errText);
    snprintf(out, kLineSize, "%s|%s|%s|%s|%s|%s|%s|%s|%s|%s\n", Slot(user_t),
             Slot(name_t), Slot(plate_t), Slot(phone_t), Slot(address_t),
             Slot(type_t), Slot(start_t), Slot(end_t), Slot(change_t),
             Slot(card_t));
    ResetLineState();
    return 0;
}

int iscsvfield(const char *path, char *errText)
{
    if (path != NULL && strstr(path, ".csv") != NULL)
        return 0;
    ErrorInfo(-1, 1, 0, errText);
    return -1;
}

int csvchr_conv(char *line, char *out, char separator, char outSeparator,
                int lineIndex, char *errText)
{
    if (line == NULL || out == NULL || !ispunct((unsigned char)separator) ||
        !ispunct((unsigned char)outSeparator))
        return Fail(-7, lineIndex + 1, 0, errText);
    // A line longer than the line buffer is refused, not cut.
    if (strnlen(line, kLineSize) >= kLineSize)
        return Fail(-12, lineIndex + 1, 0, errText);

    std::lock_guard<std::recursive_mutex> guard(g_wlConvMutex);
    // Nothing of a line that failed earlier may leak into this one.
    ResetLineState();
    if (lineIndex == 0)
        return ConvertHeader(line, out, errText);
    return ConvertData(line, out, lineIndex, errText);
}

// Growing output of a conversion.
struct TxtOut {
    unsigned char *bytes;
    size_t size;
    size_t cap;
};

static bool Append(TxtOut *out, const char *text, size_t len)
{
    if (out->size + len > out->cap) {
        size_t cap = out->cap > 0 ? out->cap : 4096;
        while (cap < out->size + len)
            cap *= 2;
        unsigned char *grown = (unsigned char *)realloc(out->bytes, cap);
        if (grown == NULL)
            return false;
        out->bytes = grown;
        out->cap = cap;
    }
    memcpy(out->bytes + out->size, text, len);
    out->size += len;
    return true;
}

// A row that holds nothing but separators (or nothing at all) is no entry:
// spreadsheets write such rows for cleared cells and at the end of a sheet.
static bool BlankRow(const char *line)
{
    for (const char *p = line; *p != '\0'; p++)
        if (*p != ',' && *p != ' ' && *p != '\t')
            return false;
    return true;
}

// Converts the CSV text line by line into out.  0, or the code of the first
// line that fails (its text in errText); out then holds the lines before it.
// The first row that is not blank is the header.  Caller holds
// g_wlConvMutex.
static int ConvertText(const unsigned char *csv, size_t size, TxtOut *out,
                       char *errText)
{
    ResetPositions();
    ResetLineState();
    char line[kLineSize];
    char text[kLineSize];
    size_t pos = 0;
    int lineIndex = 0;
    bool haveHeader = false;
    while (pos < size) {
        const unsigned char *nl =
            (const unsigned char *)memchr(csv + pos, '\n', size - pos);
        size_t len = nl != NULL ? (size_t)(nl - (csv + pos)) + 1 : size - pos;
        if (len > kLineSize - 1)   // more than 1023 bytes with its line end
            return Fail(-12, lineIndex + 1, 0, errText);
        memcpy(line, csv + pos, len);
        line[len] = '\0';
        pos += len;
        size_t n = len;
        if (n > 0 && line[n - 1] == '\n') {
            line[--n] = '\0';
            if (n > 0 && line[n - 1] == '\r')
                line[--n] = '\0';
        }
        if (BlankRow(line)) {
            lineIndex++;
            continue;
        }
        memset(text, 0, sizeof(text));
        int r = csvchr_conv(line, text, ',', '|', haveHeader ? lineIndex : 0,
                            errText);
        if (r != 0)
            return r;
        haveHeader = true;
        if (!Append(out, text, strlen(text))) {
            snprintf(errText, 100, "第%d行 内存不足\n", lineIndex + 1);
            return kCsvWriteFailed;
        }
        lineIndex++;
    }
    return 0;
}

// The CSV file read once, brought to GB2312/GBK and converted.  0 or the
// code that stopped it, with its text.
static int ConvertFile(const char *csvPath, TxtOut *out, char *errText)
{
    unsigned char *csv = NULL;
    size_t size = 0;
    int r = CsvInput_Read(csvPath, &csv, &size);
    if (r == -11) {
        ErrorInfo(-11, 1, 0, errText);
        return r;
    }
    if (r != 0) {
        snprintf(errText, 100, "csv 文件过大\n");
        return r;
    }
    r = CsvInput_ToGbk(&csv, &size, errText);
    if (r == 0)
        r = ConvertText(csv, size, out, errText);
    free(csv);
    return r;
}

static void WriteFailText(int err, char *errText)
{
    char why[64];
    snprintf(errText, 100, "txt 文件写入错误(%s)\n", ErrorText(err, why, sizeof why));
}

// Every refusal of Csv2Txt is logged with its code and cause.
static int Refused(const char *csvPath, int result, const char *errText)
{
    WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "Csv2Txt(%s) 返回值 %d：%s",
             csvPath != NULL ? csvPath : "(null)", result, errText);
    return result;
}

int Csv2Txt(const char *csvPath, const char *txtPath, char *errText)
{
    char local[100];
    if (errText == NULL)
        errText = local;
    SysErr_Set(0);
    if (iscsvfield(csvPath, errText) != 0)
        return Refused(csvPath, -1, errText);

    std::lock_guard<std::recursive_mutex> guard(g_wlConvMutex);
    TwinFile twin;
    int openErr = Twin_Open(txtPath, &twin);
    if (openErr != 0) {
        SysErr_Set(openErr);
        ErrorInfo(-13, 1, 0, errText);
        return Refused(csvPath, -1, errText);
    }
    TxtOut out = {NULL, 0, 0};
    int code = ConvertFile(csvPath, &out, errText);
    // The TXT file holds what was converted: everything, the lines before a
    // bad one, or nothing when the CSV file cannot be read.
    int err = Twin_Commit(&twin, txtPath, out.bytes, out.size);
    free(out.bytes);
    if (err != 0) {
        SysErr_Set(err);
        WriteFailText(err, errText);
        return Refused(csvPath, -1, errText);
    }
    if (code == -11 || code == kCsvTooLarge)
        return Refused(csvPath, -1, errText);
    if (code != 0)
        return Refused(csvPath, -100, errText);
    return 0;
}

int Csv2Txt_ForImport(const char *csvPath, const char *txtPath, char *errText,
                      int *code, unsigned char **bytes, size_t *size,
                      int *twinErr)
{
    *bytes = NULL;
    *size = 0;
    *code = 0;
    *twinErr = 0;
    if (iscsvfield(csvPath, errText) != 0) {
        *code = -1;
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(g_wlConvMutex);
    TxtOut out = {NULL, 0, 0};
    int r = ConvertFile(csvPath, &out, errText);
    if (r == 0) {
        TwinFile twin;
        int err = Twin_Open(txtPath, &twin);
        if (err != 0) {
            ErrorInfo(-13, 1, 0, errText);
            r = -13;
            *twinErr = err;
        } else if ((err = Twin_Commit(&twin, txtPath, out.bytes, out.size)) != 0) {
            WriteFailText(err, errText);
            r = kCsvWriteFailed;
            *twinErr = err;
        }
    }
    if (r != 0) {
        // A TXT twin left from an earlier conversion was not made from the
        // CSV file as it is now.
        unlink(txtPath);
        free(out.bytes);
        *code = r;
        return -1;
    }
    *bytes = out.bytes;
    *size = out.size;
    return 0;
}
