// Camera name checks.  CheckIDStr is compared with its definition;
// CheckIPStr with an independent reading of its rules, and with the real
// sscanf wherever no number is long enough to overflow it.
#include "fuzz_common.h"

#include "qvpark.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

// Gives the length when each byte is A-Z or 0-9, else -1; an empty string skips the loop and gives
// 0, not -1.
static int ReferenceID(const std::string &s)
{
    for (unsigned char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return -1;
    return static_cast<int>(s.size());
}

// Result of "%d.%d.%d.%d" read the sscanf way, numbers saturating at a value
// above 255 instead of overflowing.
static int ReferenceIP(const std::string &s, bool *longNumber)
{
    *longNumber = false;
    // At most 19 characters are accepted, and the empty string is refused here rather than counted
    // as 0 as in ReferenceID.
    if (s.empty() || s.size() >= 20)
        return -1;
    int dots = 0;
    for (char c : s) {
        if (c == '.')
            ++dots;
        else if (c != ' ' && (c < '0' || c > '9'))
            return -1;
    }
    if (dots != 3)
        return -1;
    // -1 marks a number that was never read, so leaving the loop early fails the range check at
    // the end.
    long v[4] = {-1, -1, -1, -1};
    size_t p = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p >= s.size() || s[p] != '.')
                break;
            ++p;
        }
        // Like %d, blanks are skipped before a number only: "1. 2.3.4" passes, while "1 .2.3.4"
        // stops at the blank where a dot must stand.
        while (p < s.size() && s[p] == ' ')
            ++p;
        size_t d = p;
        long x = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            // Growth stops once x exceeds 100000, so it peaks at 100000 * 10 + 9 = 1000009, which
            // fits any long and is still refused as above 255.
            x = x > 100000 ? x : x * 10 + (s[p] - '0');
            ++p;
        }
        if (p == d)
            break;
        // Nine digits always fit an int; from ten on, leading zeros included, the caller skips its
        // sscanf comparison.
        if (p - d > 9)
            *longNumber = true;
        v[i] = x;
    }
    for (long x : v)
        if (x < 0 || x > 255)
            return -1;
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    // Cut at the first zero byte, because the checked functions get a C string and the reference
    // must judge the same text.
    s = s.substr(0, strnlen(s.c_str(), s.size()));
    std::vector<char> a(s.begin(), s.end());
    a.push_back('\0');

    FUZZ_CHECK(CheckIDStr(a.data()) == ReferenceID(s));
    FUZZ_CHECK(std::string(a.data()) == s);

    bool longNumber = false;
    int ip = CheckIPStr(a.data());
    FUZZ_CHECK(std::string(a.data()) == s);
    FUZZ_CHECK(ip == ReferenceIP(s, &longNumber));
    if (!longNumber && ip == 1) {
        int v[4] = {-1, -1, -1, -1};
        sscanf(s.c_str(), "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]);
        for (int x : v)
            FUZZ_CHECK(x >= 0 && x <= 255);
    }
    if (!longNumber && ip == -1 && ReferenceID(s) == -1 && s.size() < 20) {
        // refused although every character is allowed: sscanf agrees
        bool allowed = !s.empty();
        int dots = 0;
        for (char c : s) {
            dots += c == '.';
            allowed = allowed && (c == ' ' || c == '.' || (c >= '0' && c <= '9'));
        }
        if (allowed && dots == 3) {
            int v[4] = {-1, -1, -1, -1};
            sscanf(s.c_str(), "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]);
            bool ok = true;
            for (int x : v)
                ok = ok && x >= 0 && x <= 255;
            FUZZ_CHECK(!ok);
        }
    }
    FUZZ_CHECK(CheckIPStr(nullptr) == -1 && CheckIDStr(nullptr) == -1);
    return 0;
}
