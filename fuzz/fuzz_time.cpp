// White-list time fields: istime on any text, csvtime_conv on every text
// that passes it, ErrorInfo with any code, row and column.  Properties: the
// form check agrees with an independent reading of the four forms; a
// converted time is written in the normal 19-byte form; every error text
// fits its 100-byte buffer.
#include "fuzz_common.h"

#include "qvpark.h"

#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

// Independent reading of the forms: 4-byte year, then parts of 1 or 2 bytes
// ended by '-'or'/', '-'or'/', ' ', ':', then end or ':' + part + end.  Any
// byte other than the expected separator belongs to the current part.
static bool ReferenceForm(const std::string &s)
{
    if (s.size() <= 12 || s.size() > 49)
        return false;
    const char *seps[] = {"-/", "-/", " ", ":"};
    size_t pos = 0;
    size_t lens[] = {4, 2, 2, 2};
    for (int k = 0; k < 4; ++k) {
        size_t n = 0;
        while (pos < s.size() && !strchr(seps[k], s[pos]))
            ++pos, ++n;
        if (pos == s.size())
            return false;
        if (k == 0 ? n != 4 : (n < 1 || n > lens[k]))
            return false;
        ++pos;   // the separator
    }
    // minute: up to ':' or the end
    size_t n = 0;
    while (pos < s.size() && s[pos] != ':')
        ++pos, ++n;
    if (n < 1 || n > 2)
        return false;
    if (pos == s.size())
        return true;
    ++pos;
    n = s.size() - pos;   // only the end ends the second
    return n >= 1 && n <= 2;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: row and column for ErrorInfo; the rest is the text.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, strnlen(text.c_str(), text.size()));

    std::vector<char> a(text.begin(), text.end());
    a.push_back('\0');
    int form = istime(a.data());
    FUZZ_CHECK(form == 0 || form == 1);
    FUZZ_CHECK(std::string(a.data()) == text);   // never changes its text
    FUZZ_CHECK((form == 1) == ReferenceForm(text));
    if (form == 1) {
        FUZZ_CHECK(text.size() >= 13 && text.size() <= 19);
        std::vector<char> out(20, 'x');
        long seconds = 12345;
        int r = csvtime_conv(a.data(), out.data(), &seconds);
        FUZZ_CHECK(r == 0 || (r >= -6 && r <= -2));
        FUZZ_CHECK(strnlen(out.data(), out.size()) < out.size());
        if (r == 0) {
            FUZZ_CHECK(strlen(out.data()) == 19);
            FUZZ_CHECK(out[4] == '-' && out[7] == '-' && out[10] == ' ' &&
                       out[13] == ':' && out[16] == ':');
            FUZZ_CHECK(seconds == -1 || seconds >= 0);
        }
    }

    int code = -static_cast<int>(data[0] % 16);
    int row = static_cast<int>(size) * 977 - 1000;
    int column = data[0] >> 4 | (size > 2 ? data[1] : 0);
    std::vector<char> dst(100, 0);
    FUZZ_CHECK(ErrorInfo(code, row, column, dst.data()) == 0);
    FUZZ_CHECK(strnlen(dst.data(), dst.size()) < dst.size());
    FUZZ_CHECK(ErrorInfo(code, row, column, nullptr) == -11);
    return 0;
}
