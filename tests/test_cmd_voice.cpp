// Voice commands through a real TCP camera: payload bytes, check orders and
// the logged refusals.
#include "cmd_testkit.h"

namespace {

class Voice : public CmdTest {};

}  // namespace

TEST_F(Voice, SettingBytesAndLogText)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    // The five arguments are sent in this order as one byte each, behind the fixed bytes 00 0f 00
    // 09. A pitch of 10 is therefore 0a.
    struct Case { int speed, pitch, volume, gender, source; const char *payload, *log; };
    // The two rows cover both ends of volume, 0 and 10, and both values of gender and source,
    // which the log turns into words.
    const Case cases[] = {
        {5, 5, 0, 1, 0, "00 0f 00 09 05 05 00 01 00",
         "[语速:5,语调:5,音量:0,男女音:男音,根据屏内容播报]"},
        {1, 10, 10, 0, 1, "00 0f 00 09 01 0a 0a 00 01",
         "[语速:1,语调:10,音量:10,男女音:女音,根据语音指令播报]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        unsigned int before = g_TimeStamp.load();
        ASSERT_EQ(0, qvVoiceSetting(n.data(), c.speed, c.pitch, c.volume, c.gender, c.source));
        auto f = Next(cam);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->command, camsim::kZ);
        EXPECT_EQ(f->timeStamp, before + 1);
        // A setting fits in one packet, number 0 of 1.
        EXPECT_EQ(f->packetCount, 1);
        EXPECT_EQ(f->packetIndex, 0);
        EXPECT_EQ(camsim::Hex(f->payload), c.payload);
        EXPECT_TRUE(LogHas("[DEBUG]", "Send(127.0.0.2):" + DumpOf(f->wire) + "\n"));
        EXPECT_TRUE(LogHas("[INFO]", std::string("127.0.0.2调用qvVoiceSetting(Z:5A)成功,") +
                                         c.log + "\n"));
    }
}

TEST_F(Voice, SettingRefusalsInOrderEachWithItsText)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    struct Case { int speed, pitch, volume, gender, source, result; const char *text; };
    // Rows with several bad values fix the order of the checks: {11, 0, 11, 2, 2} is wrong
    // everywhere and reports the speed. Volume may be 0, while speed and pitch start at 1.
    const Case cases[] = {
        {11, 0, 11, 2, 2, -4, "-4：语速超出范围[1,10]"},
        {0, 5, 5, 0, 0, -4, "-4：语速超出范围[1,10]"},
        {5, 0, 11, 2, 2, -5, "-5：语调超出范围[1,10]"},
        {5, 11, 5, 0, 0, -5, "-5：语调超出范围[1,10]"},
        {5, 5, 11, 2, 2, -6, "-6：音量音超出范围[0,10]"},
        {5, 5, -1, 0, 0, -6, "-6：音量音超出范围[0,10]"},
        {5, 5, 5, 2, 2, -7, "-7：男女音超出范围[0,1]"},
        {5, 5, 5, -1, 0, -7, "-7：男女音超出范围[0,1]"},
        {5, 5, 5, 0, 2, -8, "-8：播报依据超出范围[0,1]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned int before = g_TimeStamp.load();
        std::string logBefore = Log();
        EXPECT_EQ(c.result,
                  qvVoiceSetting(n.data(), c.speed, c.pitch, c.volume, c.gender, c.source));
        // The log only grows during the test, so what follows the old length is what this call
        // added.
        std::string added = Log().substr(logBefore.size());
        // Exactly one line: the first failed check's.
        EXPECT_EQ(1u, CountOf(added, "qvVoiceSetting"));
        EXPECT_NE(added.find(Line("[ERROR]", std::string("127.0.0.2调用qvVoiceSetting 返回值 ") +
                                                 c.text + "\n")),
                  std::string::npos)
            << added;
        // Unlike the Z3 and ZF1 commands, the ranges are checked before a serial is drawn, so the
        // numbering has no gap.
        ExpectNothingSentSince(cam, n, before, 0);
    }
}

TEST_F(Voice, SettingLooksUpTheCameraFirst)
{
    Online("127.0.0.2");
    std::string absent = "127.0.0.9", bad = "x";
    // All five values are out of range as well, so a -2 shows that the camera is looked up before
    // they are checked.
    EXPECT_EQ(-2, qvVoiceSetting(absent.data(), 0, 0, -1, 5, 5));
    std::string log = Log();
    EXPECT_NE(log.find(Line("[ERROR]", "127.0.0.9调用qvVoiceSetting 返回值 -2：未能获取该IP相关网络信息\n")),
              std::string::npos);
    EXPECT_EQ(std::string::npos, log.find("qvVoiceSetting 返回值 -4"));
    // A malformed or null name is refused with -1 even when all the values are valid.
    EXPECT_EQ(-1, qvVoiceSetting(bad.data(), 5, 5, 5, 0, 0));
    EXPECT_EQ(-1, qvVoiceSetting(nullptr, 5, 5, 5, 0, 0));
}

TEST_F(Voice, BroadcastBytes)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    struct Case { int flag; std::string text; };
    const Case cases[] = {
        {1, "欢迎光临"},        // 8 bytes of GB2312
        {0, "abcdef"},
        {1, std::string(1017, 'v')},   // the longest text: a 1024-byte payload
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.size());
        unsigned int before = g_TimeStamp.load();
        std::string text = c.text;
        ASSERT_EQ(0, qvBroadcastContent(n.data(), c.flag, text.data()));
        // The length is two bytes, high byte first: 1017 is 0x03F9 and gives 03 f9. It counts
        // bytes, so the four Chinese characters count as 8.
        Bytes want = {0x00, 0x0F, 0x00, 0x07, uint8_t(c.flag), uint8_t(c.text.size() >> 8),
                      uint8_t(c.text.size())};
        ExpectCommand(Next(cam), camsim::kZ, before + 1, Cat(want, TextBytes(c.text)));
        // The first 100 bytes are enough here, which leaves open how much of the longest text the
        // log keeps.
        EXPECT_TRUE(LogHas("[INFO]", "127.0.0.2调用qvBroadcastContent(Z:5A)成功![播报内容:" +
                                         c.text.substr(0, 100)));
    }
    std::string six = "123456";
    ASSERT_EQ(0, qvBroadcastContent(n.data(), 1, six.data()));
    auto f = Next(cam);
    ASSERT_TRUE(f.has_value());
    // The same layout written out in full, so that it is also checked without the length
    // arithmetic above.
    EXPECT_EQ(camsim::Hex(f->payload), "00 0f 00 07 01 00 06 31 32 33 34 35 36");
    EXPECT_TRUE(LogHas("[INFO]", "127.0.0.2调用qvBroadcastContent(Z:5A)成功![播报内容:123456]\n"));
}

TEST_F(Voice, BroadcastChecksComeBeforeTheLookUp)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2", absent = "127.0.0.9", empty = "", ok = "hi";
    std::string tooLong(1018, 'v');
    struct Case { std::string *target; int flag; std::string *text; int result; const char *logged; };
    // The order is text, then flag, then length, then look-up. A flag of 2 with an empty text
    // gives -4, and with an overlong text -5; the absent camera matters in the last row alone,
    // where all else is valid.
    const Case cases[] = {
        {&n, 2, &empty, -4, "-4：语音内容不可为空"},
        {&n, 0, nullptr, -4, "-4：语音内容不可为空"},
        {&absent, 2, &empty, -4, "-4：语音内容不可为空"},
        {&n, 2, &ok, -5, "-5：语音中断标志超出范围[0,1]"},
        {&absent, 2, &ok, -5, "-5：语音中断标志超出范围[0,1]"},
        {&n, -1, &ok, -5, "-5：语音中断标志超出范围[0,1]"},
        {&n, 1, &tooLong, QV_ERR_TEXT_TOO_LONG_VOICE, "-6：语音内容超出长度[1,1017]"},
        {&absent, 1, &tooLong, QV_ERR_TEXT_TOO_LONG_VOICE, "-6：语音内容超出长度[1,1017]"},
        {&n, 2, &tooLong, -5, "-5：语音中断标志超出范围[0,1]"},
        {&absent, 1, &ok, -2, "-2：未能获取该IP相关网络信息"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        unsigned int before = g_TimeStamp.load();
        std::string logBefore = Log();
        // A null entry in the table is passed on as a null text, which must be treated like an
        // empty one.
        EXPECT_EQ(c.result, qvBroadcastContent(c.target->data(), c.flag,
                                               c.text ? c.text->data() : nullptr));
        std::string added = Log().substr(logBefore.size());
        // Each refused call may leave one line and no more, even where several arguments are
        // wrong.
        EXPECT_EQ(1u, CountOf(added, "qvBroadcastContent"));
        EXPECT_NE(added.find(Line("[ERROR]", *c.target + "调用qvBroadcastContent 返回值 " +
                                                 c.logged + "\n")),
                  std::string::npos)
            << added;
        // The online camera is watched even in rows that name the absent one: nothing may reach it
        // and no serial may be used.
        ExpectNothingSentSince(cam, n, before, 0);
    }
    std::string bad = "x";
    std::string logBefore = Log();
    // The name check comes before all of these: flag and text are bad too, and the result is still
    // -1, with no line in the log.
    EXPECT_EQ(-1, qvBroadcastContent(bad.data(), 2, nullptr));   // not logged
    EXPECT_EQ(logBefore, Log());
}
