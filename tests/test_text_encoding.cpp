// UTF-8 mode through real TCP: application texts go out as GB2312 bytes or
// are refused with QV_ERR_ENCODING and nothing sent; camera texts reach the
// plate callback as UTF-8; the log file may be UTF-8; the conversion
// helpers.  Test literals are GB2312 ("") or UTF-8 (u8"").
#include "camsim.h"
#include "picture.h"
#include "plate_support.h"
#include "testutil.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using camsim::Frame;
using Bytes = std::vector<uint8_t>;

namespace {

bool Contains(const Bytes &hay, const std::string &needle)
{
    const Bytes n(needle.begin(), needle.end());
    return std::search(hay.begin(), hay.end(), n.begin(), n.end()) != hay.end();
}

char *W(const char *s) { return const_cast<char *>(s); }

struct TextCall {
    const char *name;
    uint8_t code;
    std::function<int(const char *camera, const char *text)> call;
};

std::vector<TextCall> TextCalls()
{
    return {
        {"qvparkLedShow", 0x50, [](const char *c, const char *t) {
             return qvparkLedShow(W(c), W(t)); }},
        {"qvparkLedShow_P item3", 0x50, [](const char *c, const char *t) {
             return qvparkLedShow_P(W(c), 0, W(""), W(""), W(t), W(""), W(""), 0,
                                    W(""), 0, W("A1"), W(""), W(""), W(""));
         }},
        {"qvparkLedShow_ZF1", 0x5A, [](const char *c, const char *t) {
             std::string s = std::string("01|") + t + ";";
             return qvparkLedShow_ZF1(W(c), W(s.c_str())); }},
        {"qvBroadcastContent", 0x5A, [](const char *c, const char *t) {
             return qvBroadcastContent(W(c), 0, W(t)); }},
    };
}

class EncodingTest : public PlateTest {};

TEST_F(EncodingTest, Utf8TextsGoOutAsGb2312OrAreRefused)
{
    auto cam = Online("127.0.0.30");
    ASSERT_TRUE(cam);
    ASSERT_EQ(0, qvparkSetTextEncoding(QV_TEXT_UTF8));
    ASSERT_EQ(QV_TEXT_UTF8, qvparkGetTextEncoding());
    const char *refused[] = {
        "\xBE\xA9",          // GB2312 bytes: not UTF-8
        u8"A\U0001F600",     // a character GBK has not
        "\xE4\xBA",          // cut UTF-8 sequence
    };
    for (const TextCall &c : TextCalls()) {
        SCOPED_TRACE(c.name);
        cam->ClearReceived();
        ASSERT_EQ(0, c.call("127.0.0.30", u8"京A请通行"));
        auto f = cam->WaitForCommand(c.code);
        ASSERT_TRUE(f);
        EXPECT_TRUE(Contains(f->payload, "京A请通行"));   // GB2312 bytes
        for (const char *bad : refused) {
            EXPECT_EQ(QV_ERR_ENCODING, c.call("127.0.0.30", bad));
        }
        EXPECT_TRUE(cam->NothingFor([](const Frame &) { return true; }, 150));
    }
    // Default mode: the bytes as given, as before.
    ASSERT_EQ(0, qvparkSetTextEncoding(QV_TEXT_GB2312));
    for (const TextCall &c : TextCalls()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, c.call("127.0.0.30", "京A请通行"));
        auto f = cam->WaitForCommand(c.code);
        ASSERT_TRUE(f);
        EXPECT_TRUE(Contains(f->payload, "京A请通行"));
    }
    EXPECT_EQ(-1, qvparkSetTextEncoding(2));
    EXPECT_EQ(-1, qvparkSetLogEncoding(-1));
    EXPECT_EQ(QV_TEXT_GB2312, qvparkGetTextEncoding());
}

// The length limits count the GB2312 bytes: 508 characters of three UTF-8
// bytes are 1016 GB2312 bytes, which an announcement may hold (1017).
TEST_F(EncodingTest, LengthLimitsCountTheWireBytes)
{
    auto cam = Online("127.0.0.31");
    ASSERT_TRUE(cam);
    ASSERT_EQ(0, qvparkSetTextEncoding(QV_TEXT_UTF8));
    std::string fits, over;
    for (int k = 0; k < 508; ++k)
        fits += u8"请";
    over = fits + u8"请";
    EXPECT_EQ(0, qvBroadcastContent(W("127.0.0.31"), 0, W(fits.c_str())));
    EXPECT_TRUE(cam->WaitForCommand(0x5A));
    EXPECT_EQ(QV_ERR_TEXT_TOO_LONG_VOICE,
              qvBroadcastContent(W("127.0.0.31"), 0, W(over.c_str())));
}

TEST_F(EncodingTest, PlateTextsReachTheCallbackAsUtf8)
{
    auto cam = Online("127.0.0.32");
    ASSERT_TRUE(cam);
    const Bytes picture = camsim::BuildPicture(2000, nullptr);
    camsim::PlateHeader h;
    h.plate = "京A12345";
    h.headerText = "蓝牌";
    h.imageSize = 2000;
    ASSERT_EQ(0, qvparkSetTextEncoding(QV_TEXT_UTF8));
    ASSERT_TRUE(camsim::SendPicture(*cam, 10, camsim::LongHeader(h), picture).completed);
    // The last answer goes out before the callback runs.
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    ASSERT_EQ(0, qvparkSetTextEncoding(QV_TEXT_GB2312));
    ASSERT_TRUE(camsim::SendPicture(*cam, 11, camsim::LongHeader(h), picture).completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(2));
    auto calls = PlateRecorder::Calls();
    EXPECT_EQ(std::string(u8"京A12345"), calls[0].plate);
    EXPECT_EQ(std::string(u8"蓝牌"), calls[0].headerText);
    EXPECT_EQ(std::string("京A12345"), calls[1].plate);
    EXPECT_EQ(std::string("蓝牌"), calls[1].headerText);
    // The log line of the plate stays GB2312 in a GB2312 log file.
    EXPECT_TRUE(WaitLog("车牌:京A12345", 2));
}

TEST_F(EncodingTest, Utf8LogFile)
{
    ASSERT_EQ(0, qvparkSetLogEncoding(QV_TEXT_UTF8));
    auto cam = Online("127.0.0.33");
    ASSERT_TRUE(cam);
    EXPECT_TRUE(WaitLog(u8"127.0.0.33连接成功\n"));
    EXPECT_EQ(0, LogCount("127.0.0.33连接成功\n"));   // no GB2312 bytes
}

TEST(EncodingHelpers, ConversionTable)
{
    char out[16];
    struct { bool toGb; const char *in; int size; int want; const char *text; } cases[] = {
        {true, u8"京A1", 16, 4, "京A1"},
        {true, "", 16, 0, ""},
        {true, "\xBE\xA9", 16, QV_ERR_ENCODING, ""},
        {true, u8"\U0001F600", 16, QV_ERR_ENCODING, ""},
        {true, u8"京京", 4, -4, ""},          // 4 bytes and the terminator
        {true, u8"京京", 5, 4, "京京"},
        {false, "京A1", 16, 5, u8"京A1"},
        {false, "\xBE", 16, QV_ERR_ENCODING, ""},   // cut character
        {false, "京", 3, -4, ""},
    };
    for (const auto &c : cases) {
        memset(out, 'x', sizeof out);
        int r = c.toGb ? qvparkUtf8ToGb2312(c.in, out, c.size)
                       : qvparkGb2312ToUtf8(c.in, out, c.size);
        EXPECT_EQ(c.want, r) << c.in;
        EXPECT_STREQ(c.text, out) << c.in;
    }
    EXPECT_EQ(-1, qvparkUtf8ToGb2312(nullptr, out, 16));
    EXPECT_EQ(-1, qvparkGb2312ToUtf8("a", nullptr, 16));
    EXPECT_EQ(-1, qvparkGb2312ToUtf8("a", out, 0));
}

}  // namespace
