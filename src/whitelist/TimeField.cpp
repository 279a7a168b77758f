// Time fields of a white-list line: the form check, the range check with the
// conversion to seconds, and the error texts of the CSV conversion.
#include "qvpark_internal.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

// Shared by istime and the CSV conversion (Csv2Txt.cpp): both keep
// module-level buffers, so only one conversion may run at a time.
std::recursive_mutex g_wlConvMutex;

// Working copy of istime.
static char str[50];

// Length of the part that starts at p and ends at the first byte of seps (or
// at the terminator when endOk).  -1 when the terminator comes first but is
// not allowed.  *sep receives the byte that ended the part.
static int PartLength(const char *p, const char *seps, bool endOk, char *sep)
{
    int n = 0;
    while (p[n] != '\0' && strchr(seps, p[n]) == NULL)
        n++;
    *sep = p[n];
    if (p[n] == '\0' && !endOk)
        return -1;
    return n;
}

int istime(char *text)
{
    if (text == NULL)
        return 0;
    size_t len = strnlen(text, sizeof(str));
    if (len <= 12 || len >= sizeof(str))
        return 0;

    std::lock_guard<std::recursive_mutex> guard(g_wlConvMutex);
    memcpy(str, text, len + 1);

    const char *p = str;
    char sep = 0;
    int n = PartLength(p, "-/", false, &sep);       // year
    if (n != 4)
        return 0;
    p += n + 1;
    n = PartLength(p, "-/", false, &sep);           // month
    if (n < 1 || n > 2)
        return 0;
    p += n + 1;
    n = PartLength(p, " ", false, &sep);            // day
    if (n < 1 || n > 2)
        return 0;
    p += n + 1;
    n = PartLength(p, ":", false, &sep);            // hour
    if (n < 1 || n > 2)
        return 0;
    p += n + 1;
    n = PartLength(p, ":", true, &sep);             // minute
    if (n < 1 || n > 2)
        return 0;
    if (sep == '\0')
        return 1;
    p += n + 1;
    n = PartLength(p, "", true, &sep);              // second
    if (n < 1 || n > 2)
        return 0;
    return 1;
}

// Reads the part at *p up to the first byte of seps (cut there with a NUL)
// or the end of the text, the way atoi would; advances *p behind it.
static int ReadPart(char **p, const char *seps)
{
    char *s = *p;
    char *e = s;
    while (*e != '\0' && strchr(seps, *e) == NULL)
        e++;
    if (*e != '\0') {
        *e = '\0';
        *p = e + 1;
    } else {
        *p = e;
    }
    long v = strtol(s, NULL, 10);
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    return (int)v;
}

int csvtime_conv(char *text, char *out, long *seconds)
{
    if (text == NULL || out == NULL || seconds == NULL)
        return -1;
    memset(out, 0, 20);

    char *p = text;
    int year = ReadPart(&p, "-/");
    if (year < 1970 || year > 2038)
        return -2;
    int month = ReadPart(&p, "-/");
    if (month < 1 || month > 12)
        return -3;
    int day = ReadPart(&p, " ");
    if (day < 1 || day > 31)
        return -4;
    int hour = ReadPart(&p, ":");
    if (hour < 0 || hour > 24)
        return -5;
    bool haveSeconds = false;
    char *minuteEnd = p;
    while (*minuteEnd != '\0' && *minuteEnd != ':')
        minuteEnd++;
    haveSeconds = (*minuteEnd == ':');
    int minute = ReadPart(&p, ":");
    if (minute < 0 || minute > 60)
        return -6;
    int second = 0;
    if (haveSeconds) {
        second = ReadPart(&p, "");
        if (second < 0 || second > 60)
            return -6;
    }

    snprintf(out, 20, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
             minute, second);

    struct tm tmv;
    memset(&tmv, 0, sizeof(tmv));
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    tmv.tm_isdst = 0;
    time_t t = mktime(&tmv);
    long long v = (long long)t;
    if (t == (time_t)-1 || v < INT_MIN || v > INT_MAX)
        *seconds = -1;
    else
        *seconds = (long)v;
    return 0;
}

int ErrorInfo(int code, int row, int column, char *dst)
{
    if (dst == NULL)
        return -11;
    char text[100];
    char col = (char)('A' + column);
    switch (code) {
    case -1:
        snprintf(text, sizeof(text), "非csv文件\n");
        break;
    case -2:
        snprintf(text, sizeof(text), "第%d行第%c列 年份错了\n", row, col);
        break;
    case -3:
        snprintf(text, sizeof(text), "第%d行第%c列 月份错了\n", row, col);
        break;
    case -4:
        snprintf(text, sizeof(text), "第%d行第%c列 日期错了\n", row, col);
        break;
    case -5:
        snprintf(text, sizeof(text), "第%d行第%c列 小时错了\n", row, col);
        break;
    case -6:
        snprintf(text, sizeof(text), "第%d行第%c列 分钟错了\n", row, col);
        break;
    case -7:
        snprintf(text, sizeof(text), "第%d行 指针错了\n", row);
        break;
    case -8:
        snprintf(text, sizeof(text), "第%d行 结束时间 < 开始时间\n", row);
        break;
    case -9:
        snprintf(text, sizeof(text), "第%d行 结束时间 = 开始时间\n", row);
        break;
    case -10:
        snprintf(text, sizeof(text), "错误信息存储空间不够\n");
        break;
    case -11:
        snprintf(text, sizeof(text), "csv 文件打开错误\n");
        break;
    case -12:
        snprintf(text, sizeof(text),
                 "第%d行第%c列 日期错误或格式错误或日期不能为空\n", row, col);
        break;
    case -13:
        snprintf(text, sizeof(text), "txt 文件打开错误\n");
        break;
    default:
        return 0;
    }
    memcpy(dst, text, strlen(text) + 1);
    return 0;
}
