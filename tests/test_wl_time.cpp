// Time fields of white-list lines: the form check, the range check with its
// normal form and seconds, and the error texts.
#include "qvpark_internal.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

void SetTz(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override { SetTz("UTC0"); }
};

struct FormCase {
    const char *text;
    int expected;
};

TEST_F(TimeTest, FormCheck)
{
    const FormCase cases[] = {
        {"2020-1-5 8:30", 1},            // 13 bytes, the shortest form
        {"2020/01/05 08:30:00", 1},      // 19 bytes, the longest form
        {"2020-01/05 08:30", 1},         // separators may be mixed
        {"2020/1-5 8:30:5", 1},
        {"2020-1-5 8:3", 0},             // 12 bytes: refused by length
        {"20-01-05 08:30", 0},           // two-digit year
        {"20201-01-05 08:30", 0},        // five-digit year
        {"2020-01-05", 0},               // date without time
        {"2020-01-05 08:30 ", 0},        // space after
        {" 2020-01-05 08:30", 0},        // space before
        {"2020-01-05  08:30", 0},        // two spaces
        {"2020-001-05 08:30", 0},        // month of three bytes
        {"2020-01-05 08:30:001", 0},     // second of three bytes
        {"2020-01-05 08:30:", 0},        // empty second
        {"2020-01-05 08:", 0},           // empty minute
        {"2020-01-05T08:30:00", 0},      // no space
        {"2020-01-05 08:30:00:00", 0},   // one part too many
        {"abcd-ef-gh ij:kl", 1},         // digits are not tested here
        {"", 0},
    };
    for (const FormCase &c : cases) {
        char copy[64];
        snprintf(copy, sizeof(copy), "%s", c.text);
        EXPECT_EQ(istime(copy), c.expected) << "'" << c.text << "'";
        EXPECT_STREQ(copy, c.text) << "istime must not change its argument";
    }
    EXPECT_EQ(istime(nullptr), 0);
    std::string longText(60, '1');
    EXPECT_EQ(istime(&longText[0]), 0);
}

struct ConvCase {
    const char *text;
    int code;
    const char *normal;   // expected out when code is 0
    long seconds;         // expected seconds when code is 0 (TZ=UTC)
};

TEST_F(TimeTest, RangeCheckAndConversion)
{
    const ConvCase cases[] = {
        {"2020-1-5 8:30", 0, "2020-01-05 08:30:00", 1578213000},
        {"2020/01/05 08:30:07", 0, "2020-01-05 08:30:07", 1578213007},
        // written unchanged, counted as rolled over into 2020-03-03 01:00
        {"2020-02-31 24:60", 0, "2020-02-31 24:60:00", 1583197200},
        {"2020-1-5 8:30:60", 0, "2020-01-05 08:30:60", 1578213060},
        {"1970-01-01 00:00:00", 0, "1970-01-01 00:00:00", 0},
        {"2038-01-19 03:14:07", 0, "2038-01-19 03:14:07", 2147483647},
        {"2038-01-19 03:14:08", 0, "2038-01-19 03:14:08", -1},   // past 32 bits
        {"2038-12-31 23:59:59", 0, "2038-12-31 23:59:59", -1},
        {"1969-12-31 23:59", -2, "", 0},
        {"2039-01-01 00:00", -2, "", 0},
        {"abcd-01-05 08:30", -2, "", 0},   // letters read as 0
        {"2020-13-05 08:30", -3, "", 0},
        {"2020-0-05 08:30", -3, "", 0},
        {"2020-01-0 08:30", -4, "", 0},
        {"2020-01-32 08:30", -4, "", 0},
        {"2020-01-05 25:30", -5, "", 0},
        {"2020-01-05 08:61", -6, "", 0},
        {"2020-01-05 08:61:00", -6, "", 0},
        {"2020-01-05 08:30:61", -6, "", 0},
        {"2020-13-32 25:61", -3, "", 0},   // the first bad part decides
    };
    for (const ConvCase &c : cases) {
        char text[64];
        snprintf(text, sizeof(text), "%s", c.text);
        char out[50];
        memset(out, 'x', sizeof(out));
        long seconds = 12345;
        int r = csvtime_conv(text, out, &seconds);
        EXPECT_EQ(r, c.code) << c.text;
        if (c.code == 0) {
            EXPECT_STREQ(out, c.normal) << c.text;
            EXPECT_EQ(seconds, c.seconds) << c.text;
        } else {
            EXPECT_EQ(out[0], '\0') << "out is cleared first: " << c.text;
        }
    }
    long s = 0;
    char out[50];
    EXPECT_EQ(csvtime_conv(nullptr, out, &s), -1);
}

TEST_F(TimeTest, SeparatorsAreOverwritten)
{
    char text[] = "2020-01-05 08:30:00";
    char out[50];
    long s = 0;
    ASSERT_EQ(csvtime_conv(text, out, &s), 0);
    EXPECT_EQ(memcmp(text, "2020\0" "01\0" "05\0" "08\0" "30\0" "00", 20), 0);
}

TEST(TimeZone, TextIsLocalTime)
{
    SetTz("CST-8");   // eight hours east of UTC, no daylight saving
    char a[] = "1970-01-01 08:00:01";
    char b[] = "2020-01-05 16:30";
    char out[50];
    long s = 0;
    ASSERT_EQ(csvtime_conv(a, out, &s), 0);
    EXPECT_EQ(s, 1);
    ASSERT_EQ(csvtime_conv(b, out, &s), 0);
    EXPECT_EQ(s, 1578213000);
    char c[] = "1970-01-01 07:59:59";   // before the epoch in UTC
    ASSERT_EQ(csvtime_conv(c, out, &s), 0);
    EXPECT_LT(s, 0);
    SetTz("UTC0");
}

struct TextCase {
    int code;
    int row;
    int column;
    const char *text;
};

TEST(ErrorInfoTest, EveryText)
{
    const TextCase cases[] = {
        {-1, 1, 0, "非csv文件\n"},
        {-2, 4, 6, "第4行第G列 年份错了\n"},
        {-3, 2, 7, "第2行第H列 月份错了\n"},
        {-4, 10, 8, "第10行第I列 日期错了\n"},
        {-5, 3, 0, "第3行第A列 小时错了\n"},
        {-6, 3, 25, "第3行第Z列 分钟错了\n"},
        {-7, 5, 2, "第5行 指针错了\n"},
        {-8, 6, 1, "第6行 结束时间 < 开始时间\n"},
        {-9, 7, 1, "第7行 结束时间 = 开始时间\n"},
        {-10, 1, 0, "错误信息存储空间不够\n"},
        {-11, 1, 0, "csv 文件打开错误\n"},
        {-12, 3, 7, "第3行第H列 日期错误或格式错误或日期不能为空\n"},
        {-12, 2, 26, "第2行第[列 日期错误或格式错误或日期不能为空\n"},
        {-13, 1, 0, "txt 文件打开错误\n"},
    };
    for (const TextCase &c : cases) {
        char buf[100];
        memset(buf, 'q', sizeof(buf));
        EXPECT_EQ(ErrorInfo(c.code, c.row, c.column, buf), 0);
        EXPECT_STREQ(buf, c.text) << c.code;
    }
}

TEST(ErrorInfoTest, TextsAreGb2312Bytes)
{
    char buf[100];
    ASSERT_EQ(ErrorInfo(-1, 1, 0, buf), 0);
    // 非 B7C7, 文 CEC4, 件 BCFE
    const unsigned char expected[] = {0xB7, 0xC7, 'c', 's', 'v', 0xCE,
                                      0xC4, 0xBC, 0xFE, '\n', 0};
    EXPECT_EQ(memcmp(buf, expected, sizeof(expected)), 0);
}

TEST(ErrorInfoTest, UnknownCodesAndMissingBuffer)
{
    char buf[100] = "earlier text";
    EXPECT_EQ(ErrorInfo(-14, 3, 7, buf), 0);
    EXPECT_STREQ(buf, "earlier text");
    EXPECT_EQ(ErrorInfo(0, 3, 7, buf), 0);
    EXPECT_STREQ(buf, "earlier text");
    EXPECT_EQ(ErrorInfo(-12, 3, 7, nullptr), -11);
    // texts replace each other, they do not accumulate
    ASSERT_EQ(ErrorInfo(-12, 3, 7, buf), 0);
    ASSERT_EQ(ErrorInfo(-1, 1, 0, buf), 0);
    EXPECT_STREQ(buf, "非csv文件\n");
}

}  // namespace
