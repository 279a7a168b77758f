// The encoding of texts that cross the API: GB2312 (the wire's, default) or
// UTF-8.  In UTF-8 mode texts from the application are converted to GBK
// bytes (identical to GB2312 for every GB2312 character) before any check
// or send, and texts from cameras are converted to UTF-8 before the
// application sees them.  The log file may be written in UTF-8 as well.
#include "qvpark_internal.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

static std::atomic<int> g_textEncoding{QV_TEXT_GB2312};
static std::atomic<int> g_logEncoding{QV_TEXT_GB2312};

extern "C" int qvparkSetTextEncoding(int encoding)
{
    if (encoding != QV_TEXT_GB2312 && encoding != QV_TEXT_UTF8)
        return -1;
    g_textEncoding.store(encoding);
    return 0;
}

extern "C" int qvparkGetTextEncoding(void) { return g_textEncoding.load(); }

extern "C" int qvparkSetLogEncoding(int encoding)
{
    if (encoding != QV_TEXT_GB2312 && encoding != QV_TEXT_UTF8)
        return -1;
    g_logEncoding.store(encoding);
    return 0;
}

bool Text_ApiIsUtf8() { return g_textEncoding.load() == QV_TEXT_UTF8; }

// Strict conversion of length bytes into out (size bytes, terminated).
// Returns the bytes written, QV_ERR_ENCODING for an invalid or
// unrepresentable sequence, -4 when out is too small.
static int ConvertStrict(const char *to, const char *from, const char *in,
                         size_t length, char *out, size_t size)
{
    if (size == 0)
        return -4;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return QV_ERR_ENCODING;
    char *inPtr = const_cast<char *>(in);
    size_t inLeft = length;
    char *outPtr = out;
    size_t outLeft = size - 1;   // room for the terminator
    int result = 0;
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
        result = errno == E2BIG ? -4 : QV_ERR_ENCODING;
    iconv_close(cd);
    if (result != 0) {
        out[0] = '\0';
        return result;
    }
    *outPtr = '\0';
    return static_cast<int>(outPtr - out);
}

// Lenient GBK to UTF-8: a byte that starts no valid character becomes '?'.
static size_t GbToUtf8Lenient(const char *in, size_t length, char *out,
                              size_t size)
{
    if (size == 0)
        return 0;
    iconv_t cd = iconv_open("UTF-8", "GBK");
    size_t n = 0;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        n = length < size - 1 ? length : size - 1;
        memcpy(out, in, n);
        out[n] = '\0';
        return n;
    }
    char *inPtr = const_cast<char *>(in);
    size_t inLeft = length;
    char *outPtr = out;
    size_t outLeft = size - 1;
    while (inLeft > 0 && outLeft > 0) {
        if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG)
            break;
        // EILSEQ or EINVAL (a cut character at the end): replace one byte.
        *outPtr++ = '?';
        --outLeft;
        ++inPtr;
        --inLeft;
    }
    iconv_close(cd);
    *outPtr = '\0';
    return static_cast<size_t>(outPtr - out);
}

int Text_ToWire(char **text, char *buf, int size)
{
    if (text == nullptr || *text == nullptr || !Text_ApiIsUtf8())
        return 0;
    int r = ConvertStrict("GBK", "UTF-8", *text, strlen(*text), buf,
                          static_cast<size_t>(size));
    if (r == -4)
        return 1;
    if (r < 0)
        return QV_ERR_ENCODING;
    *text = buf;
    return 0;
}

const char *Text_FromWire(const char *text, size_t length, char *buf, size_t size)
{
    if (text == nullptr || !Text_ApiIsUtf8())
        return text;
    GbToUtf8Lenient(text, strnlen(text, length), buf, size);
    return buf;
}

const char *Text_LogBytes(const char *line, size_t *length, char *buf,
                          size_t size)
{
    if (g_logEncoding.load() != QV_TEXT_UTF8)
        return line;
    *length = GbToUtf8Lenient(line, *length, buf, size);
    return buf;
}

extern "C" int qvparkUtf8ToGb2312(const char *in, char *out, int outSize)
{
    if (in == nullptr || out == nullptr || outSize < 1)
        return -1;
    return ConvertStrict("GBK", "UTF-8", in, strlen(in), out,
                         static_cast<size_t>(outSize));
}

extern "C" int qvparkGb2312ToUtf8(const char *in, char *out, int outSize)
{
    if (in == nullptr || out == nullptr || outSize < 1)
        return -1;
    return ConvertStrict("UTF-8", "GBK", in, strlen(in), out,
                         static_cast<size_t>(outSize));
}
