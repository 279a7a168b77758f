// The CSV file as the conversion reads it: the whole file from one reading,
// in memory, in GB2312/GBK.  Spreadsheets save "CSV UTF-8" by default, so a
// UTF-8 file (with or without its byte-order mark) is converted to GBK
// first; GBK writes every GB2312 character with its GB2312 bytes, so such a
// file converts exactly like its GB2312 twin.
//
// Which encoding a file has:
//   - a UTF-8 byte-order mark: UTF-8;
//   - ASCII only: no decision needed;
//   - not valid UTF-8: GBK (refused when it is not valid GBK either);
//   - valid UTF-8 but not valid GBK: UTF-8;
//   - valid as both: GBK, unless the file is not valid GB2312 text (every
//     two-byte pair an assigned GB2312 character) and every multi-byte
//     UTF-8 character in it belongs to the scripts of a plate list
//     (PlateScript).  Hundreds of GB2312 characters (鲁 C2 B3, 豫 D4 A5)
//     are valid UTF-8 for Latin, Greek or Cyrillic letters, so a GB2312
//     list can be valid UTF-8 by chance; a UTF-8 list with a plate in it
//     never is GB2312 text (a lone three-byte character before ASCII).
// A file that is neither is refused, naming the row of its first bad byte.
#include "qvpark_internal.h"

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const size_t kNone = (size_t)-1;
// Largest CSV file read; far above any list that fits a camera.
static const size_t kCsvMax = 64u * 1024 * 1024;

static int RowOf(const unsigned char *data, size_t offset)
{
    int row = 1;
    for (size_t i = 0; i < offset; i++)
        if (data[i] == '\n')
            row++;
    return row;
}

// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates
// and values above U+10FFFF included), kNone when it is all valid.
// *multi tells whether any multi-byte character was seen.
static size_t Utf8Invalid(const unsigned char *p, size_t n, bool *multi)
{
    *multi = false;
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        unsigned int min;
        unsigned int v;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, min = 0x80, v = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, min = 0x800, v = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, min = 0x10000, v = c & 0x07;
        } else {
            return i;
        }
        if (i + len > n)
            return i;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return i;
            v = (v << 6) | (p[i + k] & 0x3F);
        }
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return i;
        *multi = true;
        i += len;
    }
    return kNone;
}

// Characters a UTF-8 plate list holds beyond ASCII: the middle dot of
// names, general punctuation and symbols, Tibetan, Mongolian, CJK
// (radicals, punctuation, kana, bopomofo, enclosed forms, the ideographs of
// every extension, Yi), the fullwidth and compatibility forms, pictographs.
// No other letter of U+0080..U+07FF: those are what GB2312 bytes read as
// UTF-8 turn into.
static bool PlateScript(unsigned int v)
{
    return v == 0x00B7 || (v >= 0x0F00 && v <= 0x0FFF) ||
           (v >= 0x1800 && v <= 0x18AF) || (v >= 0x2000 && v <= 0x2BFF) ||
           (v >= 0x2E80 && v <= 0xA4CF) || (v >= 0xF900 && v <= 0xFAFF) ||
           (v >= 0xFE10 && v <= 0xFE1F) || (v >= 0xFE30 && v <= 0xFE6F) ||
           (v >= 0xFF00 && v <= 0xFFEF) || (v >= 0x1F000 && v <= 0x1FAFF) ||
           (v >= 0x20000 && v <= 0x3FFFF);
}

// Whether every multi-byte character of valid UTF-8 is PlateScript.
static bool AllPlateScript(const unsigned char *p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        unsigned int v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < len && i + k < n; k++)
            v = (v << 6) | (p[i + k] & 0x3F);
        if (!PlateScript(v))
            return false;
        i += len;
    }
    return true;
}

// Whether the bytes are GB2312 text: ASCII and assigned GB2312 characters
// only (the system's converter knows which places are assigned).
static bool IsGb2312Text(const unsigned char *p, size_t n)
{
    iconv_t cd = iconv_open("UTF-8", "GB2312");
    if (cd == (iconv_t)-1)
        return false;
    char buf[4096];
    char *in = (char *)p;
    size_t inLeft = n;
    bool ok = true;
    while (inLeft > 0) {
        char *o = buf;
        size_t oLeft = sizeof buf;
        if (iconv(cd, &in, &inLeft, &o, &oLeft) == (size_t)-1 && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    return ok;
}

// Offset of the first byte that breaks GBK (lead 81-FE, trail 40-7E or
// 80-FE), kNone when it is all valid.
static size_t GbkInvalid(const unsigned char *p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        if (c == 0x80 || c == 0xFF || i + 1 >= n)
            return i;
        unsigned char t = p[i + 1];
        if (t < 0x40 || t == 0x7F || t == 0xFF)
            return i;
        i += 2;
    }
    return kNone;
}

int CsvInput_Read(const char *path, unsigned char **data, size_t *size)
{
    *data = NULL;
    *size = 0;
    FILE *f = fopen(path, "rbe");
    if (f == NULL) {
        SysErr_Set(errno);
        return -11;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        fclose(f);
        return -11;
    }
    size_t cap = st.st_size > 0 ? (size_t)st.st_size + 1 : 4096;
    if (cap > kCsvMax + 1)
        cap = kCsvMax + 1;
    unsigned char *buf = (unsigned char *)malloc(cap);
    size_t used = 0;
    int result = buf != NULL ? 0 : -11;
    while (result == 0) {
        if (used == cap) {
            if (cap > kCsvMax) {
                result = kCsvTooLarge;
                break;
            }
            size_t next = cap * 2 > kCsvMax + 1 ? kCsvMax + 1 : cap * 2;
            unsigned char *grown = (unsigned char *)realloc(buf, next);
            if (grown == NULL) {
                result = -11;
                break;
            }
            buf = grown;
            cap = next;
        }
        used += fread(buf + used, 1, cap - used, f);
        if (used < cap) {   // the end of the file, or an error
            if (ferror(f))
                result = -11;
            break;
        }
    }
    fclose(f);
    if (result != 0) {
        free(buf);
        return result;
    }
    *data = buf;
    *size = used;
    return 0;
}

static int Refuse(char *errText, const char *format, int row)
{
    if (errText != NULL)
        snprintf(errText, 100, format, row);
    return kCsvEncoding;
}

int CsvInput_ToGbk(unsigned char **data, size_t *size, char *errText)
{
    unsigned char *p = *data;
    size_t n = *size;
    bool bom = n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
    size_t skip = bom ? 3 : 0;
    bool multi = false;
    size_t badUtf8 = Utf8Invalid(p + skip, n - skip, &multi);
    if (!bom && badUtf8 != kNone) {
        size_t badGbk = GbkInvalid(p, n);
        if (badGbk == kNone)
            return 0;   // GB2312/GBK as it is
        return Refuse(errText, "csv 文件第%d行 既不是GB2312/GBK也不是UTF-8编码\n",
                      RowOf(p, badGbk));
    }
    if (bom && badUtf8 != kNone)
        return Refuse(errText, "csv 文件第%d行 不是UTF-8编码\n",
                      RowOf(p + skip, badUtf8));
    if (!bom && multi && GbkInvalid(p, n) == kNone &&
        (IsGb2312Text(p, n) || !AllPlateScript(p, n)))
        return 0;   // GB2312/GBK that happens to be valid UTF-8
    if (!multi) {
        // ASCII only: the same bytes in every encoding, less the mark.
        memmove(p, p + skip, n - skip);
        *size = n - skip;
        return 0;
    }

    // The converter drops Unicode tag characters (U+E0000..U+E007F) without
    // a word; a row made of them would vanish from the list.
    for (size_t i = skip; i + 3 < n; ++i)
        if (p[i] == 0xF3 && p[i + 1] == 0xA0 && (p[i + 2] == 0x80 || p[i + 2] == 0x81))
            return Refuse(errText, "csv 文件第%d行 含有GB2312/GBK无法表示的字符\n",
                          RowOf(p + skip, i - skip));

    // Every UTF-8 character of GBK takes 2 or 3 bytes and becomes 2.
    size_t outCap = n - skip + 1;
    unsigned char *out = (unsigned char *)malloc(outCap);
    if (out == NULL)
        return Refuse(errText, "csv 文件第%d行 转换时内存不足\n", 1);
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == (iconv_t)-1) {
        free(out);
        return Refuse(errText, "csv 文件第%d行 无法从UTF-8转换\n", 1);
    }
    char *in = (char *)(p + skip);
    size_t inLeft = n - skip;
    char *o = (char *)out;
    size_t oLeft = outCap;
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    iconv_close(cd);
    if (r == (size_t)-1) {
        int row = RowOf(p + skip, (size_t)((unsigned char *)in - (p + skip)));
        free(out);
        return Refuse(errText, "csv 文件第%d行 含有GB2312/GBK无法表示的字符\n", row);
    }
    free(p);
    *data = out;
    *size = outCap - oLeft;
    return 0;
}
