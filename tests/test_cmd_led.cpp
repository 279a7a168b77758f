// LED display commands through a real TCP camera: the P layout with its
// defaults, Z3 and ZF1 bytes, check orders, serials and log texts.
#include "cmd_testkit.h"

#include <string.h>
#include <time.h>

#include <set>

namespace {

class Led : public CmdTest {};

// The two time texts that stand in for empty time items of a P record, as read from the local
// clock.
struct Clock {
    std::string monthDayTime, year;
};

Clock ClockNow()
{
    // tm_mon counts from 0 and tm_year from 1900, hence the + 1 and + 1900. 5 March 2024 at 14:07
    // gives "03051407" and "2024".
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char a[32], b[16];
    snprintf(a, sizeof a, "%02d%02d%02d%02d", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
    snprintf(b, sizeof b, "%04d", t.tm_year + 1900);
    return {a, b};
}

// The items of a P payload, cut at the start offsets of its head.
std::vector<std::string> PItems(const Bytes &p)
{
    std::vector<std::string> items;
    // The head is 25 bytes long, one leading byte and twelve two-byte start offsets. Anything
    // shorter cannot be cut and gives an empty list.
    if (p.size() < 25)
        return items;
    for (int k = 0; k < 12; ++k) {
        // Just the low byte of each offset is read, which is enough because a record is at most
        // 255 bytes. In the default record p[2] is 0x19 and p[4] is 0x21, so the first item is
        // bytes 25 to 32.
        size_t from = p[2 + 2 * k];
        // An item ends where the next one starts; the twelfth has no successor and runs to the end
        // of the payload.
        size_t to = k < 11 ? p[4 + 2 * k] : p.size();
        // Offsets that run backwards or past the end would make an invalid range, so the whole
        // result is dropped.
        if (from > to || to > p.size())
            return {};
        items.emplace_back(p.begin() + from, p.begin() + to);
    }
    return items;
}

Bytes PHead(const std::vector<size_t> &sizes)
{
    // The counterpart of PItems: it builds the head from the item lengths. Items start at 25,
    // right behind the head, so lengths 8, 8, 4 give 00 19, 00 21, 00 29. The high byte is fixed
    // at 0, so this holds for records of up to 255 bytes.
    Bytes head = {0x01};
    size_t at = 25;
    for (size_t s : sizes) {
        head.push_back(0x00);
        head.push_back(uint8_t(at));
        at += s;
    }
    return head;
}

}  // namespace

TEST_F(Led, AllDefaultRecordIs83Bytes)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2", e = "";
    unsigned int before = g_TimeStamp.load();
    // The clock is read before and after the call, because the minute or the year may change in
    // between. Either reading is then accepted.
    Clock c0 = ClockNow();
    ASSERT_EQ(0, qvparkLedShow_P(n.data(), 0, e.data(), e.data(), e.data(), e.data(),
                                 e.data(), 0, e.data(), 0, e.data(), e.data(), e.data(),
                                 e.data()));
    Clock c1 = ClockNow();
    auto f = Next(cam);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->command, camsim::kP);
    EXPECT_EQ(f->timeStamp, before + 1);
    // The whole record travels in one packet, number 0 of 1.
    EXPECT_EQ(f->packetCount, 1);
    EXPECT_EQ(f->packetIndex, 0);
    const Bytes &p = f->payload;
    // The 25-byte head plus the default items of 8, 8, 4, 4, 6, 1, 1, 1, 8, 6, 7 and 4 bytes makes
    // 83.
    ASSERT_EQ(83u, p.size());
    EXPECT_EQ(camsim::Hex(Bytes(p.begin(), p.begin() + 25)),
              "01 00 19 00 21 00 29 00 2d 00 31 00 37 00 38 00 39 00 3a 00 42 00 48 00 4f");
    auto items = PItems(p);
    ASSERT_EQ(12u, items.size());
    std::set<std::string> now = {c0.monthDayTime, c1.monthDayTime};
    EXPECT_TRUE(now.count(items[0])) << items[0];
    // Entry and exit time must be equal, so both defaults have to come from one reading of the
    // clock.
    EXPECT_EQ(items[1], items[0]);
    // Two characters in GB2312 take four bytes, which is why the offsets step from 0x29 to 0x2d
    // and 0x31 here.
    EXPECT_EQ(items[2], "未知");
    EXPECT_EQ(items[3], "未知");
    EXPECT_EQ(items[4], "000000");
    // The two number arguments are sent as one raw byte, so 0 is a zero byte. The text item
    // between them defaults to the character "0".
    EXPECT_EQ(items[5], std::string(1, '\0'));
    EXPECT_EQ(items[6], "0");
    EXPECT_EQ(items[7], std::string(1, '\0'));
    EXPECT_EQ(items[8], "00000000");
    EXPECT_EQ(items[9], "000000");
    EXPECT_EQ(items[10], "0000000");
    EXPECT_TRUE(items[11] == c0.year || items[11] == c1.year) << items[11];
    // The log shows the texts as passed: empty.
    EXPECT_TRUE(LogHas("[INFO]", "127.0.0.2调用qvparkLedShow_P(P:50)成功,[屏颜色:红色,"
                                 "进场时间:,出场时间:,车牌号码:]\n"));
    EXPECT_TRUE(LogHas("[DEBUG]", "Send(127.0.0.2):" + DumpOf(f->wire) + "\n"));
}

TEST_F(Led, RecordWithEveryItemGiven)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    std::string in = "03051407", out = "03051630", i3 = "临时车", i4 = "3小时",
                i5 = "1500", i7 = "12", plate = "京A12345", i10 = "ABC", i11 = "x",
                i12 = "2024";
    struct Colour { int code; const char *name; };
    // The colour is absent from the expected payload: it changes nothing but the log text. A code
    // outside the known ones, such as 7, is not refused and is logged as unknown.
    for (Colour c : {Colour{0, "红色"}, Colour{1, "双色"}, Colour{2, "绿色"}, Colour{7, "未知"}}) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(0, qvparkLedShow_P(n.data(), c.code, in.data(), out.data(), i3.data(),
                                     i4.data(), i5.data(), 0x1FF, i7.data(), -2,
                                     plate.data(), i10.data(), i11.data(), i12.data()));
        auto f = Next(cam);
        ASSERT_TRUE(f.has_value());
        // The two number arguments keep their low byte alone: 0x1FF becomes FF and -2 becomes FE.
        const std::vector<std::string> want = {in, out, i3, i4, i5, "\xFF", i7, "\xFE",
                                               plate, i10, i11, i12};
        std::vector<size_t> sizes;
        Bytes body;
        for (const auto &w : want) {
            sizes.push_back(w.size());
            body = Cat(body, TextBytes(w));
        }
        // Head and body are compared together, so a wrong length shows in the offsets as well as
        // in the text.
        EXPECT_EQ(camsim::Hex(f->payload), camsim::Hex(Cat(PHead(sizes), body)));
        EXPECT_TRUE(LogHas("[INFO]", std::string("127.0.0.2调用qvparkLedShow_P(P:50)成功,[屏颜色:") +
                                         c.name + ",进场时间:03051407,出场时间:03051630,"
                                         "车牌号码:京A12345]\n"));
    }
}

TEST_F(Led, PlateOnlyIsTheDefaultRecordWithItsPlate)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2", e = "", plate = "京A12345";
    // The plate must be as long as the default it replaces. Then the offsets stay the same and the
    // default record can serve as the expected one.
    ASSERT_EQ(8u, plate.size());
    // Retry across a minute change, which would alter the time items.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Clock c0 = ClockNow();
        ASSERT_EQ(0, qvparkLedShow_P(n.data(), 0, e.data(), e.data(), e.data(), e.data(),
                                     e.data(), 0, e.data(), 0, e.data(), e.data(), e.data(),
                                     e.data()));
        ASSERT_EQ(0, qvparkLedShow(n.data(), plate.data()));
        Clock c1 = ClockNow();
        // Both frames are taken out before the clock check, so a retry starts with none left over
        // from this attempt.
        auto a = Next(cam), b = Next(cam);
        ASSERT_TRUE(a.has_value() && b.has_value());
        // Reading the clock around both calls shows whether they could have used different
        // minutes. Only then are the frames not comparable.
        if (c0.monthDayTime != c1.monthDayTime)
            continue;
        Bytes want = a->payload;
        ASSERT_EQ(83u, want.size());
        // Offset 58 is the 3a in the head of the default record, the start of the plate item.
        memcpy(&want[58], plate.data(), 8);   // item 9 at offset 58
        EXPECT_EQ(b->command, camsim::kP);
        EXPECT_EQ(camsim::Hex(b->payload), camsim::Hex(want));
        EXPECT_TRUE(LogHas("[INFO]", "127.0.0.2调用qvparkLedShow(P:50)成功![车牌号码:京A12345]\n"));
        break;
    }
    // An empty plate takes its default.
    ASSERT_EQ(0, qvparkLedShow(n.data(), e.data()));
    auto f = Next(cam);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(PItems(f->payload)[8], "00000000");
    EXPECT_TRUE(LogHas("[INFO]", "127.0.0.2调用qvparkLedShow(P:50)成功![车牌号码:]\n"));
}

TEST_F(Led, RecordLongerThan255BytesIsRefused)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2", e = "";
    // All defaults are 83 bytes with an 8-byte plate: 175 more reach 255.
    std::string fits(8 + 172, 'P'), tooLong(8 + 173, 'P');
    // Without its plate the default record is 75 bytes. A plate of 180 bytes makes 255 and passes;
    // one of 181 makes 256 and is refused.
    unsigned int before = g_TimeStamp.load();
    std::string logBefore = Log();
    EXPECT_EQ(QV_ERR_TEXT_TOO_LONG_P, qvparkLedShow(n.data(), tooLong.data()));
    EXPECT_EQ(QV_ERR_TEXT_TOO_LONG_P,
              qvparkLedShow_P(n.data(), 0, e.data(), e.data(), e.data(), e.data(), e.data(), 0,
                              e.data(), 0, tooLong.data(), e.data(), e.data(), e.data()));
    // An argument check: before the look-up, no serial, no log line.
    std::string absent = "127.0.0.9";
    // The address is not connected, yet the length error comes back and not -2, which shows the
    // order of the two checks.
    EXPECT_EQ(QV_ERR_TEXT_TOO_LONG_P, qvparkLedShow(absent.data(), tooLong.data()));
    std::string huge(5000, 'Q');
    // Far beyond the limit the answer must be the same refusal, with nothing written to the log.
    EXPECT_EQ(QV_ERR_TEXT_TOO_LONG_P, qvparkLedShow(n.data(), huge.data()));
    EXPECT_EQ(logBefore, Log());
    ExpectNothingSentSince(cam, n, before, 0);

    ASSERT_EQ(0, qvparkLedShow(n.data(), fits.data()));
    auto f = Next(cam);
    ASSERT_TRUE(f.has_value());
    // Exactly at the limit the text must arrive whole, not shortened.
    ASSERT_EQ(255u, f->payload.size());
    EXPECT_EQ(PItems(f->payload)[8], fits);
}

TEST_F(Led, NullTextsAreRefused)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2", e = "";
    unsigned int before = g_TimeStamp.load();
    EXPECT_EQ(-1, qvparkLedShow(n.data(), nullptr));
    EXPECT_EQ(-1, qvparkLedShow_ZF1(n.data(), nullptr));
    // Each of the ten text arguments is null once while the others point to an empty text, which
    // is valid and takes its default. The null alone must therefore cause the -1.
    for (int k = 0; k < 10; ++k) {
        char *t[10];
        for (auto &p : t)
            p = e.data();
        t[k] = nullptr;
        EXPECT_EQ(-1, qvparkLedShow_P(n.data(), 0, t[0], t[1], t[2], t[3], t[4], 0, t[5], 0,
                                      t[6], t[7], t[8], t[9]))
            << k;
    }
    // Null is refused before a serial is drawn, for all three functions.
    ExpectNothingSentSince(cam, n, before, 0);
}

TEST_F(Led, Z3Bytes)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    // `payload` is the expected hex dump: 00 03 01 and then the same six bytes twice, which are
    // colour, mode and a four-byte value. In mode 1 the value is the message number and three
    // zeros; in mode 2 it is four characters, so 25 is sent as "0025".
    struct Case { int colour, mode, value; const char *payload; std::string log; };
    const Case cases[] = {
        {1, 1, 3, "00 03 01 01 01 03 00 00 00 01 01 03 00 00 00",
         "[颜色:双色 显示模式:汉字 显示内容:车位已满]"},
        {2, 2, 25, "00 03 01 02 02 30 30 32 35 02 02 30 30 32 35",
         "[颜色:绿色 显示模式:数字 显示内容:剩余车位:0025]"},
        {0, 1, 1, "00 03 01 00 01 01 00 00 00 00 01 01 00 00 00",
         "[颜色:红色 显示模式:汉字 显示内容:已满]"},
        {0, 1, 6, "00 03 01 00 01 06 00 00 00 00 01 06 00 00 00",
         "[颜色:红色 显示模式:汉字 显示内容:出车请让行]"},
        {0, 2, 9999, "00 03 01 00 02 39 39 39 39 00 02 39 39 39 39",
         "[颜色:红色 显示模式:数字 显示内容:剩余车位:9999]"},
        // Only the first four characters of a longer number.
        {0, 2, 12345, "00 03 01 00 02 31 32 33 34 00 02 31 32 33 34",
         "[颜色:红色 显示模式:数字 显示内容:剩余车位:12345]"},
        {0, 2, -5, "00 03 01 00 02 2d 30 30 35 00 02 2d 30 30 35",
         "[颜色:红色 显示模式:数字 显示内容:剩余车位:-005]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        // The negative row shows that the sign counts towards the four characters: -5 is sent as
        // "-005". For 12345 the frame carries "1234" while the log shows the full number.
        unsigned int before = g_TimeStamp.load();
        ASSERT_EQ(0, qvparkLedShow_Z3(n.data(), c.colour, c.mode, c.value));
        auto f = Next(cam);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->command, camsim::kZ);
        EXPECT_EQ(f->timeStamp, before + 1);
        EXPECT_EQ(camsim::Hex(f->payload), c.payload);
        EXPECT_TRUE(LogHas("[INFO]", "127.0.0.2调用qvparkLedShow_Z3(Z:5A)成功!" + c.log + "\n"));
    }
}

TEST_F(Led, Z3RefusalsConsumeASerialAndLogNothing)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    struct Case { int colour, mode, value, result; };
    // The first three rows with a bad colour settle the order: {3, 0, 7} is wrong in all three
    // values and still gives -6.
    const Case cases[] = {
        {3, 1, 1, -6}, {-1, 1, 1, -6}, {3, 0, 7, -6},   // colour first
        {0, 0, 1, -5}, {2, 3, 1, -5}, {0, 0, 7, -5},    // then the mode
        {0, 1, 7, -4}, {0, 1, 0, -4},                   // then the message
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.colour << "," << c.mode << "," << c.value);
        unsigned int before = g_TimeStamp.load();
        std::string logBefore = Log();
        EXPECT_EQ(c.result, qvparkLedShow_Z3(n.data(), c.colour, c.mode, c.value));
        EXPECT_EQ(logBefore, Log());
        // The serial is drawn before the arguments are checked, so a refused call leaves a gap of
        // one in the numbering although nothing is sent.
        ExpectNothingSentSince(cam, n, before, 1);
    }
    // The look-up and the name check come before the serial.
    unsigned int before = g_TimeStamp.load();
    std::string absent = "127.0.0.9", bad = "x";
    // The arguments are wrong too, but the missing camera wins and is logged. The refusals above
    // leave no line.
    EXPECT_EQ(-2, qvparkLedShow_Z3(absent.data(), 3, 0, 0));
    EXPECT_TRUE(LogHas("[ERROR]", "127.0.0.9调用qvparkLedShow_Z3 返回值 -2：未能获取该IP相关网络信息\n"));
    EXPECT_EQ(-1, qvparkLedShow_Z3(bad.data(), 3, 0, 0));
    EXPECT_EQ(before, g_TimeStamp.load());
}

TEST_F(Led, ZF1Bytes)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    struct Case { std::string content; Bytes payload; };
    // Each payload is five fixed bytes and then the content as passed. An empty content is
    // replaced by a default text, and a lone ';' is the shortest content accepted as it stands.
    const Case cases[] = {
        {"", Cat({0x00, 0x0F, 0x00, 0x01, 0x01}, TextBytes("01|00000000;"))},
        {"01|欢迎光临;", Cat({0x00, 0x0F, 0x00, 0x01, 0x01}, TextBytes("01|欢迎光临;"))},
        {";", {0x00, 0x0F, 0x00, 0x01, 0x01, ';'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        unsigned int before = g_TimeStamp.load();
        std::string content = c.content;
        ASSERT_EQ(0, qvparkLedShow_ZF1(n.data(), content.data()));
        auto f = Next(cam);
        ExpectCommand(f, camsim::kZ, before + 1, c.payload);
        // For the empty row the log shows the empty text of the caller, not the default that was
        // sent.
        EXPECT_TRUE(LogHas("[INFO]", "127.0.0.2调用qvparkLedShow_ZF1(Z:5A)成功![下发内容:" +
                                         c.content + "]\n"));
    }
    // A check on the expected data itself: five head bytes and the twelve of "01|00000000;".
    ASSERT_EQ(17u, cases[0].payload.size());
}

TEST_F(Led, ZF1RefusalsConsumeASerial)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    std::string noEnd = "01|abc", tooLong = std::string(1019, 'a') + ";",
                longNoEnd(3000, 'a');
    struct Case { std::string *content; int result; };
    // `tooLong` does end in ';' and is 1020 bytes, one over the limit, so its length alone is at
    // fault. `longNoEnd` breaks both rules and must report the missing end.
    const Case cases[] = {
        {&noEnd, -4},
        {&longNoEnd, -4},   // the ';' is checked before the length
        {&tooLong, QV_ERR_TEXT_TOO_LONG_ZF1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content->size());
        unsigned int before = g_TimeStamp.load();
        std::string logBefore = Log();
        EXPECT_EQ(c.result, qvparkLedShow_ZF1(n.data(), c.content->data()));
        EXPECT_EQ(logBefore, Log());
        // One serial is gone per refusal, as with Z3: it is drawn before the content is looked at.
        ExpectNothingSentSince(cam, n, before, 1);
    }
    std::string absent = "127.0.0.9";
    unsigned int before = g_TimeStamp.load();
    // The content has no ';', but the look-up comes first, so the result is -2 and no serial is
    // used.
    EXPECT_EQ(-2, qvparkLedShow_ZF1(absent.data(), noEnd.data()));
    EXPECT_TRUE(LogHas("[ERROR]", "127.0.0.9调用qvparkLedShow_ZF1 返回值 -2：未能获取该IP相关网络信息\n"));
    EXPECT_EQ(before, g_TimeStamp.load());
}

TEST_F(Led, ZF1LongestContentFitsEvenFullyEscaped)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    // 1019 content bytes fill the 1024-byte payload; 0xFF needs an escape each.
    std::string content = std::string(1018, '\xFF') + ";";
    ASSERT_EQ(0, qvparkLedShow_ZF1(n.data(), content.data()));
    auto f = Next(cam);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->command, camsim::kZ);
    // Five head bytes and 1019 content bytes. The camera must get them back unchanged once the
    // escapes are removed.
    ASSERT_EQ(1024u, f->payload.size());
    EXPECT_EQ(std::string(f->payload.begin() + 5, f->payload.end()), content);
    // Each of the 1018 bytes of 0xFF takes two on the wire, about twice the payload. Send buffers
    // must be sized for the escaped length, not for 1024.
    EXPECT_GT(f->wire.size(), 2000u);
    // The debug line starts with the frame's dump; the lines after it are
    // intact.
    Bytes head(f->wire.begin(), f->wire.begin() + 100);
    // Only the first 100 wire bytes are compared, so the test does not require such a long dump to
    // appear whole.
    EXPECT_TRUE(LogHas("[DEBUG]", "Send(127.0.0.2):" + DumpOf(head)));
    EXPECT_TRUE(LogHas("[INFO]", "127.0.0.2调用qvparkLedShow_ZF1(Z:5A)成功![下发内容:"));
}
