// Camera configuration commands through a real TCP camera: frames without
// dump lines, the address byte order, port limits, serials of refusals.
#include "cmd_testkit.h"

#include <functional>

namespace {

class Config : public CmdTest {};

}  // namespace

// Each row makes one call and checks three things: the frame the camera receives, a serial one
// above the previous value, and the success line in the log. The names and addresses are
// std::string objects so that data() yields the writable char pointers the calls take.
TEST_F(Config, FramesAndSuccessLines)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    std::string ip1 = "10.1.2.3", ip2 = "192.168.0.254", shortForm = "10.1";
    struct Case {
        const char *what;
        std::function<int()> call;
        uint8_t code;
        Bytes payload;
        std::string log;
    };
    const Case cases[] = {
        {"enable 1", [&] { return qvparkEnableCamera(n.data(), 1); }, camsim::kZ,
         {0x00, 0x0A, 0x00, 0x01, 0x01}, "qvparkEnableCamera成功,[是否启用:是]"},
        {"enable 0", [&] { return qvparkEnableCamera(n.data(), 0); }, camsim::kZ,
         {0x00, 0x0A, 0x00, 0x01, 0x00}, "qvparkEnableCamera成功,[是否启用:否]"},
        {"enable 2", [&] { return qvparkEnableCamera(n.data(), 2); }, camsim::kZ,
         {0x00, 0x0A, 0x00, 0x01, 0x02}, "qvparkEnableCamera成功,[是否启用:否]"},
        {"enable 257", [&] { return qvparkEnableCamera(n.data(), 257); }, camsim::kZ,
         {0x00, 0x0A, 0x00, 0x01, 0x01}, "qvparkEnableCamera成功,[是否启用:否]"},
        {"count 0", [&] { return qvparkUPloadImageCount(n.data(), 0); }, camsim::kE, {0x00},
         "qvparkUPloadImageCount成功,[抓拍张数:0]"},
        {"count 10", [&] { return qvparkUPloadImageCount(n.data(), 10); }, camsim::kE, {0x0A},
         "qvparkUPloadImageCount成功,[抓拍张数:10]"},
        {"camera ip", [&] { return qvparkModifyCameraIP(n.data(), ip1.data()); }, 0x4E,
         {0x03, 0x02, 0x01, 0x0A}, "qvparkModifyCameraIP成功,该IP修改为:10.1.2.3"},
        // Converted as inet_addr does: "10.1" is 10.0.0.1.
        {"camera ip short", [&] { return qvparkModifyCameraIP(n.data(), shortForm.data()); },
         0x4E, {0x01, 0x00, 0x00, 0x0A}, "qvparkModifyCameraIP成功,该IP修改为:10.1"},
        {"port 8080", [&] { return qvparkModifyServerPort(n.data(), 8080); }, 0x58,
         {0x00, 0x00, 0x1F, 0x90}, "qvparkModifyServerPort成功,[服务器端口:8080]"},
        {"port 1024", [&] { return qvparkModifyServerPort(n.data(), 1024); }, 0x58,
         {0x00, 0x00, 0x04, 0x00}, "qvparkModifyServerPort成功,[服务器端口:1024]"},
        {"port 65535", [&] { return qvparkModifyServerPort(n.data(), 65535); }, 0x58,
         {0x00, 0x00, 0xFF, 0xFF}, "qvparkModifyServerPort成功,[服务器端口:65535]"},
        {"server ip", [&] { return qvparkModifyServerIP(n.data(), ip2.data()); }, 0x55,
         {0xFE, 0x00, 0xA8, 0xC0}, "qvparkModifyServerIP成功,该IP的服务器IP修改为:192.168.0.254"},
        {"stop", [&] { return qvparkStopCameraDiscern(n.data()); }, camsim::kY,
         {0x00, 0x05, 0x00, 0x00, 0x00, 0x00}, "qvparkStopCameraDiscern成功"},
        {"aux", [&] { return qvparkQueryAuxiliayDevice(n.data()); }, camsim::kY,
         {0x00, 0x0A, 0x00, 0x01, 0x09}, "qvparkQueryAuxiliayDevice成功"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Read afresh for each row, because every successful call moves the serial on by one.
        unsigned int before = g_TimeStamp.load();
        ASSERT_EQ(0, c.call());
        ExpectCommand(Next(cam), c.code, before + 1, c.payload);
        // The newline makes the match reach the end of the line, so extra text behind the expected
        // words fails the test.
        EXPECT_TRUE(LogHas("[INFO]", "127.0.0.2调用" + c.log + "\n"));
    }
    // This family sends without dump text.
    EXPECT_EQ(std::string::npos, Log().find("Send(127.0.0.2)"));
}

// Covers calls refused before anything is sent: the log, the serial and the camera's input must
// all stay unchanged.
TEST_F(Config, RefusalsAreNotLogged)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2", absent = "127.0.0.9", malformed = "not a name";
    std::string ip = "10.1.2.3";
    struct Case {
        const char *what;
        std::function<int()> call;
        int result;
        unsigned int serials;   // consumed by the refusal
    };
    // A null target gives -1, a value out of range or a null address -4, and a name that matches
    // no camera -2. The rows "count 11 absent" and "port 0 absent" fix the order: both faults are
    // present and the answer is -4, so the value is checked before the camera is looked up. 1023
    // and 65536 lie just outside the port range, 11 and -1 just outside the picture counts.
    const Case cases[] = {
        {"null target enable", [&] { return qvparkEnableCamera(nullptr, 1); }, -1, 0},
        {"null target count", [&] { return qvparkUPloadImageCount(nullptr, 1); }, -1, 0},
        {"null target camera ip", [&] { return qvparkModifyCameraIP(nullptr, ip.data()); }, -1, 0},
        {"null target port", [&] { return qvparkModifyServerPort(nullptr, 8080); }, -1, 0},
        {"null target server ip", [&] { return qvparkModifyServerIP(nullptr, ip.data()); }, -1, 0},
        {"null target stop", [&] { return qvparkStopCameraDiscern(nullptr); }, -1, 0},
        {"null target aux", [&] { return qvparkQueryAuxiliayDevice(nullptr); }, -1, 0},
        {"count 11", [&] { return qvparkUPloadImageCount(n.data(), 11); }, -4, 0},
        {"count -1", [&] { return qvparkUPloadImageCount(n.data(), -1); }, -4, 0},
        {"count 11 absent", [&] { return qvparkUPloadImageCount(absent.data(), 11); }, -4, 0},
        {"port 1023", [&] { return qvparkModifyServerPort(n.data(), 1023); }, -4, 0},
        {"port 65536", [&] { return qvparkModifyServerPort(n.data(), 65536); }, -4, 0},
        {"port 0 absent", [&] { return qvparkModifyServerPort(absent.data(), 0); }, -4, 0},
        {"null camera ip", [&] { return qvparkModifyCameraIP(n.data(), nullptr); }, -4, 0},
        {"null server ip", [&] { return qvparkModifyServerIP(n.data(), nullptr); }, -4, 0},
        {"absent", [&] { return qvparkEnableCamera(absent.data(), 1); }, -2, 0},
        {"malformed name", [&] { return qvparkStopCameraDiscern(malformed.data()); }, -2, 0},
        {"absent camera ip", [&] { return qvparkModifyCameraIP(absent.data(), ip.data()); }, -2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned int before = g_TimeStamp.load();
        // The whole log text is compared, so a line of any level written during the call fails the
        // test.
        std::string logBefore = Log();
        EXPECT_EQ(c.result, c.call());
        EXPECT_EQ(logBefore, Log());
        ExpectNothingSentSince(cam, n, before, c.serials);
    }
}

// Unlike the refusals above, these fail with the camera online and an address present, and they
// use up a serial although no frame goes out. The next command's serial therefore shows a gap of
// one.
TEST_F(Config, AddressesThatDoNotConvertConsumeASerial)
{
    camsim::Camera &cam = Online("127.0.0.2");
    std::string n = "127.0.0.2";
    for (const char *text : {"abc", "255.255.255.255", "1.2.3.256", "", "1.2.3.4x"}) {
        // 0 tries the text as the camera's address, 1 as the server's; both calls must refuse
        // alike.
        for (int which = 0; which < 2; ++which) {
            SCOPED_TRACE(std::string(text) + (which ? " server" : " camera"));
            std::string t = text;
            unsigned int before = g_TimeStamp.load();
            std::string logBefore = Log();
            EXPECT_EQ(-5, which ? qvparkModifyServerIP(n.data(), t.data())
                                : qvparkModifyCameraIP(n.data(), t.data()));
            EXPECT_EQ(logBefore, Log());
            ExpectNothingSentSince(cam, n, before, 1);
        }
    }
}

// No camera is online here, and an absent name gives the same results as a null one: 0 and 1
// succeed, the other values tried give -1. The unchanged serial and log show that even the
// successful calls send and record nothing.
TEST_F(Config, VideoAndH264OnlyCheckTheirValue)
{
    std::string n = "127.0.0.9";
    unsigned int before = g_TimeStamp.load();
    std::string logBefore = Log();
    for (char *name : {n.data(), static_cast<char *>(nullptr)}) {
        EXPECT_EQ(0, VideoCommand(name, 0));
        EXPECT_EQ(0, VideoCommand(name, 1));
        EXPECT_EQ(-1, VideoCommand(name, 2));
        EXPECT_EQ(-1, VideoCommand(name, -1));
        EXPECT_EQ(0, SaveH264Command(name, 0));
        EXPECT_EQ(0, SaveH264Command(name, 1));
        EXPECT_EQ(-1, SaveH264Command(name, 2));
    }
    EXPECT_EQ(before, g_TimeStamp.load());
    EXPECT_EQ(logBefore, Log());
}

// The naming mode decides which text finds a camera. After the switch to QV_NAME_BY_ID the address
// that belongs to the same online camera gives -2, while its device ID works and is also the name
// in the log line.
TEST_F(Config, ByDeviceId)
{
    camsim::Camera &cam = Online("127.0.0.2", "GATE7");
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    std::string id = "GATE7", ip = "127.0.0.2";
    EXPECT_EQ(-2, qvparkQueryAuxiliayDevice(ip.data()));
    ASSERT_EQ(0, qvparkQueryAuxiliayDevice(id.data()));
    auto f = Next(cam);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(camsim::Hex(f->payload), "00 0a 00 01 09");
    EXPECT_TRUE(LogHas("[INFO]", "GATE7调用qvparkQueryAuxiliayDevice成功\n"));
}
