// GB2312 <-> UTF-8 conversion.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "testutil.h"

using Bytes = std::vector<unsigned char>;

// Compares return values and the exact bytes left in the caller's buffer. Several tests fill that
// buffer with 0x55 beforehand, so that cleared, written and untouched bytes can be told apart.
// Prefix copies the first n bytes, zeros included, into a vector that EXPECT_EQ can compare and
// print. The tests share no state and can run in any order.
static Bytes Prefix(const char *out, size_t n)
{
    return Bytes(reinterpret_cast<const unsigned char *>(out),
                 reinterpret_cast<const unsigned char *>(out) + n);
}

TEST(Encode, OneChineseCharacterToUtf8)
{
    char in[] = "\xD6\xD0";  // GB2312 for U+4E2D
    char out[8];
    memset(out, 0x55, sizeof out);
    ASSERT_EQ(gb2312Toutf8(in, 2, out, sizeof out), 0);
    // Five zeros must replace the 0x55 fill behind the three text bytes: the unused rest is
    // cleared, not just terminated with one zero.
    EXPECT_EQ(Prefix(out, 8), (Bytes{0xE4, 0xB8, 0xAD, 0, 0, 0, 0, 0}));

    memset(out, 0x55, sizeof out);
    EXPECT_EQ(gb2312Toutf8(in, 2, out, 2), -1);
    EXPECT_EQ(out[2], 0x55) << "wrote behind the given room";
}

TEST(Encode, Utf8ToGb2312MatchesTheCompiledText)
{
    // This file is compiled with GB2312 as the execution character set.
    const char gb[] = "车牌京A12345";
    // The u8 prefix keeps this literal in UTF-8 whatever the execution character set is, so one
    // program holds the same text in both encodings.
    std::string utf8 = u8"车牌京A12345";
    char out[64];
    ASSERT_EQ(utf8Togb2312(&utf8[0], static_cast<int>(utf8.size()), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std::string(gb));
    // Three Chinese characters of two bytes plus six ASCII ones: 3 * 2 + 6 = 12. In UTF-8 the same
    // text takes 3 * 3 + 6 = 15 bytes.
    EXPECT_EQ(strlen(gb), 12u);

    char back[64];
    ASSERT_EQ(gb2312Toutf8(out, static_cast<unsigned>(strlen(out)), back, sizeof back), 0);
    EXPECT_EQ(std::string(back), utf8);
}

TEST(Encode, InvalidInputIsRefused)
{
    struct Case { Bytes in; const char *what; };
    const Case cases[] = {
        {{0xC3, 0x28}, "bad continuation"},
        {{0xE4, 0xB8}, "incomplete sequence"},
        {{0xFF, 0x41}, "not UTF-8 at all"},
        {{0xF0, 0x9F, 0x98, 0x80}, "no GB2312 form"},
    };
    for (const Case &c : cases) {
        // c is const and the call takes a plain char *, hence the copy.
        Bytes in = c.in;
        char out[16];
        EXPECT_EQ(utf8Togb2312(reinterpret_cast<char *>(in.data()),
                               static_cast<int>(in.size()), out, sizeof out), -1)
            << c.what;
    }
    char bad[] = "\xD6";  // half a GB2312 character
    char out[16];
    EXPECT_EQ(gb2312Toutf8(bad, 1, out, sizeof out), -1);
}

TEST(Encode, BytesBeforeAFailureRemain)
{
    char in[] = "AB\xC3\x28";
    char out[16];
    // 0xC3 opens a two-byte sequence that 0x28 cannot continue. The string comparison below also
    // needs a terminator behind "AB", even though the call failed.
    EXPECT_EQ(utf8Togb2312(in, 4, out, sizeof out), -1);
    EXPECT_STREQ(out, "AB");
}

TEST(Encode, EmptyInputGivesAnEmptyOutput)
{
    char in[] = "";
    char out[6];
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(gb2312Toutf8(in, 0, out, sizeof out), 0);
    EXPECT_EQ(Prefix(out, 6), Bytes(6, 0));
    memset(out, 0x55, sizeof out);
    // A null input is accepted together with length 0; the next test has gb2312Toutf8 refuse one
    // with length 1.
    EXPECT_EQ(utf8Togb2312(nullptr, 0, out, sizeof out), 0);
    EXPECT_EQ(Prefix(out, 6), Bytes(6, 0));
}

TEST(Encode, BadArguments)
{
    char in[] = "A";
    char out[4];
    EXPECT_EQ(utf8Togb2312(in, -1, out, sizeof out), -1);
    EXPECT_EQ(utf8Togb2312(in, 1, out, -1), -1);
    EXPECT_EQ(gb2312Toutf8(in, 1, nullptr, 4), -1);
    EXPECT_EQ(gb2312Toutf8(nullptr, 1, out, sizeof out), -1);
    EXPECT_EQ(code_convert("no-such-charset", "utf-8", in, 1, out, sizeof out), -1);
    EXPECT_EQ(code_convert(nullptr, "utf-8", in, 1, out, sizeof out), -1);
    // Same data and buffer as the two calls before, so their failures come from the charset names.
    EXPECT_EQ(code_convert("utf-8", "gb2312", in, 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "A");
}
