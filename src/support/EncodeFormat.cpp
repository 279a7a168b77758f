// GB2312 <-> UTF-8 with the system's iconv; a converter per call, so no
// state is shared between threads.
#include "qvpark_internal.h"

#include <iconv.h>
#include <string.h>

// Both named directions pass through this one function, which returns 0 or -1 and not a length.
// The output is zeroed first, and that fill is its only terminator: text that uses all outLength
// bytes has none. An empty input succeeds without calling iconv, even when in is null. After a
// failed conversion, out keeps what was converted before the stop.
int code_convert(const char *from, const char *to, char *in,
                 unsigned int inLength, char *out, unsigned int outLength)
{
    if (from == nullptr || to == nullptr || out == nullptr)
        return -1;
    memset(out, 0, outLength);
    if (in == nullptr && inLength != 0)
        return -1;

    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    char *inPtr = in;
    size_t inLeft = inLength;
    char *outPtr = out;
    size_t outLeft = outLength;
    int result = 0;
    if (inLength != 0 &&
        iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
        result = -1;
    iconv_close(cd);
    return result;
}

int utf8Togb2312(char *in, int inLength, char *out, int outLength)
{
    // Checked before the casts, which would turn -1 into a huge unsigned length.
    if (inLength < 0 || outLength < 0)
        return -1;
    return code_convert("utf-8", "gb2312", in,
                        static_cast<unsigned int>(inLength), out,
                        static_cast<unsigned int>(outLength));
}

int gb2312Toutf8(char *in, unsigned int inLength, char *out,
                 unsigned int outLength)
{
    return code_convert("gb2312", "utf-8", in, inLength, out, outLength);
}
