// CSV white list to the camera's TXT white-list file: titles recognised in
// Chinese or English, ten columns in the camera's order, time columns
// checked and normalised, the first bad line stops the conversion.
#include "qvpark_internal.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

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

// Reads one line with its LF into buf (kLineSize bytes).  Returns its length
// with the line end, 0 at the end of the file, -1 for a line that does not
// fit (more than 1023 bytes with its line end).
static int ReadLine(FILE *f, char *buf)
{
    int n = 0;
    int c;
    while ((c = getc(f)) != EOF) {
        if (n == kLineSize - 1) {
            ungetc(c, f);
            return -1;
        }
        buf[n++] = (char)c;
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n;
}

int Csv2TxtCode(const char *csvPath, const char *txtPath, char *errText,
                int *code)
{
    int dummy = 0;
    if (code == NULL)
        code = &dummy;
    *code = 0;
    if (iscsvfield(csvPath, errText) != 0) {
        *code = -1;
        return -1;
    }

    std::lock_guard<std::recursive_mutex> guard(g_wlConvMutex);
    FILE *txt = txtPath != NULL ? fopen(txtPath, "wbe") : NULL;
    if (txt == NULL) {
        *code = -13;
        ErrorInfo(-13, 1, 0, errText);
        return -1;
    }
    FILE *csv = fopen(csvPath, "rbe");
    if (csv == NULL) {
        fclose(txt);
        *code = -11;
        ErrorInfo(-11, 1, 0, errText);
        return -1;
    }

    ResetPositions();
    ResetLineState();
    char line[kLineSize];
    char out[kLineSize];
    int lineIndex = 0;
    int result = 0;
    for (;;) {
        int n = ReadLine(csv, line);
        if (n == 0)
            break;
        if (n < 0) {
            *code = Fail(-12, lineIndex + 1, 0, errText);
            result = -100;
            break;
        }
        if (line[n - 1] == '\n') {
            line[--n] = '\0';
            if (n > 0 && line[n - 1] == '\r')
                line[--n] = '\0';
        }
        memset(out, 0, sizeof(out));
        int r = csvchr_conv(line, out, ',', '|', lineIndex, errText);
        if (r != 0) {
            *code = r;
            result = -100;
            break;
        }
        size_t len = strlen(out);
        size_t written = fwrite(out, 1, len, txt);
        if (written < len)
            printf("no write ! error:%d\n", (int)written);
        lineIndex++;
    }
    fclose(csv);
    fclose(txt);
    return result;
}

int Csv2Txt(const char *csvPath, const char *txtPath, char *errText)
{
    return Csv2TxtCode(csvPath, txtPath, errText, NULL);
}
