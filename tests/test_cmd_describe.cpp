// The simulator's readable rendering of the frames the library sends.
#include "cmd_testkit.h"
#include "describe.h"

#include <functional>

namespace {

class Describe : public CmdTest {};

}  // namespace

// Runs each command through the library and the TCP connection, then compares the simulator's
// rendering of the received frame. A change in either the encoding or Describe shows up here.
TEST_F(Describe, FramesFromTheLibrary)
{
    InitQVRecvImageCallbackFun(NoImage);
    InitQVQueryDeviceStateCallbackFun(NoState);
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2", plate = "京A12345", e = "", zf1 = "01|欢迎光临;",
                voice = "请通行", ip = "10.1.2.3";
    struct Case { std::function<int()> call; std::string text; };
    // The two Z3 rows differ in kind: the value 3 is rendered as a fixed text, while 25 appears as
    // a number padded to four digits, 0025. In the voice setting row the arguments 5, 6, 0, 1, 0
    // appear in that order as speed, pitch, volume, male voice and reading the display.
    const Case cases[] = {
        {[&] { return qvparkOpen(n.data()); }, "gate open"},
        {[&] { return qvparkClose(n.data()); }, "gate close"},
        {[&] { return qvparkCompelOpen(n.data()); }, "gate forced open"},
        {[&] { return qvparkCompelClose(n.data()); }, "gate forced close"},
        {[&] { return qvparkRevert(n.data()); }, "gate back to normal"},
        {[&] { return qvparkReboot(n.data()); }, "reboot"},
        {[&] { return CaptureImage(n.data()); }, "capture (number 0)"},
        {[&] { return qvparkQueryStatus(n.data()); }, "status query"},
        {[&] { return qvparkLedShow_Z3(n.data(), 1, 1, 3); }, u8"LED: two-colour, 车位已满"},
        {[&] { return qvparkLedShow_Z3(n.data(), 2, 2, 25); }, "LED: green, free spaces 0025"},
        {[&] { return qvparkLedShow_ZF1(n.data(), zf1.data()); }, u8"LED text: 01|欢迎光临;"},
        {[&] { return qvBroadcastContent(n.data(), 1, voice.data()); },
         u8"voice (interrupt 1): 请通行"},
        {[&] { return qvVoiceSetting(n.data(), 5, 6, 0, 1, 0); },
         "voice setting: speed 5, pitch 6, volume 0, male, reads the display"},
        {[&] { return qvparkEnableCamera(n.data(), 1); }, "camera enable"},
        {[&] { return qvparkUPloadImageCount(n.data(), 3); }, "pictures per capture: 3"},
        {[&] { return qvparkModifyCameraIP(n.data(), ip.data()); }, "new camera address 10.1.2.3"},
        {[&] { return qvparkModifyServerIP(n.data(), ip.data()); }, "new server address 10.1.2.3"},
        {[&] { return qvparkModifyServerPort(n.data(), 8080); }, "new server port 8080"},
        {[&] { return qvparkStopCameraDiscern(n.data()); }, "stop recognition"},
        {[&] { return qvparkQueryAuxiliayDevice(n.data()); }, "auxiliary device query"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(0, c.call());
        // Takes this call's frame before the next call, so each rendering is compared with its own
        // row.
        auto f = Next(cam);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(camsim::Describe(*f), c.text);
    }

    // Kept out of the table because the whole text is not compared: the part that follows "entry "
    // is left unchecked, and only the start and a later stretch are matched.
    ASSERT_EQ(0, qvparkLedShow(n.data(), plate.data()));
    auto f = Next(cam);
    ASSERT_TRUE(f.has_value());
    std::string d = camsim::Describe(*f);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(d.rfind(u8"LED: plate 京A12345, entry ", 0), 0u) << d;
    EXPECT_NE(d.find(u8", 未知, 未知, 000000, byte6 0, 0, byte8 0, 000000, 0000000, "),
              std::string::npos)
        << d;
}

// Builds frames by hand, without a server, to reach replies and damaged payloads that the calls
// above do not produce.
TEST(DescribeText, RepliesAndOddBytes)
{
    struct Case { uint8_t code; Bytes payload; uint16_t count, index; std::string text; };
    // The same code can read differently by payload: an empty kJ frame at index 3 of 4 is the end
    // of a picture, one with bytes is a reply. In the white-list header 0x07D0 is 2000 bytes. Its
    // count of 3 includes the header, hence "data frame 1 of 2", and the two leading bytes of a
    // data frame are not part of the 1000. An unknown code falls back to a hex dump, and a kP
    // record of only two bytes is reported as malformed with its bytes.
    const Case cases[] = {
        {camsim::kV, {}, 1, 0, "version request"},
        {camsim::kC, {0x00, 0x04, 0x00}, 1, 0, "reply to connection message: 00 04 00"},
        {camsim::kJ, {}, 4, 3, "plate result: picture complete"},
        {camsim::kJ, {0x00, 0x02, 0x01}, 4, 3, "plate result reply: 00 02 01"},
        {camsim::kY, Cat({0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}, Bytes(192, 0)), 1, 0,
         "capability reply: 1, 2"},
        {camsim::kZ, Cat({0x00, 0x0F, 0x00, 0x02, 0x07}, TextBytes("01|20240305140709;")), 1, 0,
         "time reply: 01|20240305140709;"},
        {0x97, {0x00, 0x00, 0x00, 0x00, 0x07, 0xD0}, 3, 0, "white list: header, 2000 bytes, 3 frames"},
        {0x97, Cat({0x00, 0x00}, Bytes(1000, 'a')), 3, 1, "white list: data frame 1 of 2, 1000 bytes"},
        {0x48, {0x01, 0xFF}, 1, 0, "code 0x48: 01 ff"},
        {camsim::kP, {0x01, 0x02}, 1, 0, "LED: record, malformed (01 02)"},
    };
    for (const Case &c : cases) {
        camsim::Frame f;
        f.command = c.code;
        f.payload = c.payload;
        // Count and index matter for the frames of a series, where the text depends on the
        // position.
        f.packetCount = c.count;
        f.packetIndex = c.index;
        EXPECT_EQ(camsim::Describe(f), c.text);
    }
    // Bytes that are not GB2312 text are shown escaped.
    EXPECT_EQ(camsim::Gb2312ToUtf8({'a', 0xFF, 0x01, 0xBE, 0xA9}), u8"a\\xff\\x01京");
}
