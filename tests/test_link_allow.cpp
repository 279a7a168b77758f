// Only our cameras: an allow-list of addresses and networks (and, naming
// by ID, device IDs) set by function and by the environment; a connection
// that is not allowed is closed at once and reported once per address and
// minute as a refused link event.  The listen address of
// qvparkSocketInitOn.  Cameras over real TCP, each from its own 127.0.0.N.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using camsim::Camera;

namespace {

struct Seen {
    int event, reason;
    std::string camera, address;
};

std::mutex g_mu;
std::vector<Seen> g_seen;

void Record(const qvparkLinkEvent *e, void *)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_seen.push_back({e->event, e->reason, e->camera, e->address});
}

int Refusals(const std::string &address)
{
    std::lock_guard<std::mutex> g(g_mu);
    int n = 0;
    for (const Seen &s : g_seen)
        if (s.event == QV_EVENT_REFUSED && s.reason == QV_REASON_NOT_ALLOWED &&
            s.address == address)
            ++n;
    return n;
}

// A TCP connect from source to dest:port; true when it was accepted.
bool Connects(const char *source, const char *dest, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, dest, &d.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&d), sizeof d) == 0;
    close(fd);
    return ok;
}

class AllowList : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_seen.clear();
        }
        qvparkSetLinkEventCallback(Record, nullptr);
    }
    void TearDown() override
    {
        cams.clear();
        unsetenv("QVPARK_CAMERA_ALLOW");
        ServerTest::TearDown();
        qvparkSetCameraAllowList(nullptr);
    }
    Camera &Cam(const std::string &ip)
    {
        cams.push_back(std::make_unique<Camera>(ip));
        return *cams.back();
    }
    std::vector<std::unique_ptr<Camera>> cams;
};

// Listed addresses and networks come online; any other address is closed
// at once, never gets a record, and is a refused link event.
TEST_F(AllowList, OnlyListedAddressesConnect)
{
    ASSERT_EQ(0, qvparkSetCameraAllowList("127.0.0.2, 127.0.1.0/24;127.0.2.7"));
    const struct {
        const char *ip;
        bool allowed;
    } cases[] = {
        {"127.0.0.2", true},  {"127.0.1.5", true},  {"127.0.2.7", true},
        {"127.0.0.3", false}, {"127.0.2.8", false}, {"127.0.3.5", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        // The query an application tidies up with says what the acceptor does.
        EXPECT_EQ(c.allowed ? 1 : 0, qvparkCameraAllowed(c.ip, nullptr));
        Camera &cam = Cam(c.ip);
        ASSERT_TRUE(cam.Connect(static_cast<uint16_t>(port)));
        if (c.allowed) {
            EXPECT_TRUE(cam.Handshake());
            EXPECT_TRUE(WaitOnline(c.ip));
        } else {
            EXPECT_TRUE(cam.WaitClosed());
            EXPECT_TRUE(WaitUntil([&] { return Refusals(c.ip) == 1; }));
            EXPECT_EQ(1, LogCount(std::string(c.ip) + ": 不在允许的摄像机列表中,连接已关闭\n"));
        }
    }
    EXPECT_EQ(3, CameraCount()) << "no record for a refused address";
}

// A host that retries: every connection closed, one report per minute.
TEST_F(AllowList, RefusalsAreReportedOncePerAddressAndMinute)
{
    ASSERT_EQ(0, qvparkSetCameraAllowList("127.0.0.2"));
    for (int i = 0; i < 6; ++i) {
        Camera &cam = Cam("127.0.0.5");
        ASSERT_TRUE(cam.Connect(static_cast<uint16_t>(port)));
        EXPECT_TRUE(cam.WaitClosed()) << i;
    }
    Camera &other = Cam("127.0.0.6");
    ASSERT_TRUE(other.Connect(static_cast<uint16_t>(port)));
    EXPECT_TRUE(other.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return Refusals("127.0.0.6") == 1; }));
    EXPECT_EQ(1, Refusals("127.0.0.5"));
    EXPECT_EQ(1, LogCount("127.0.0.5: 不在允许的摄像机列表中"));
    EXPECT_EQ(0, CameraCount());
}

// Naming by ID: a listed ID comes online, another is refused and closed.
TEST_F(AllowList, OnlyListedDeviceIdsNamingById)
{
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    ASSERT_EQ(0, qvparkSetCameraAllowList("CAM1 CAM2"));
    Camera &good = Cam("127.0.0.2");
    ASSERT_TRUE(good.Connect(static_cast<uint16_t>(port)));
    EXPECT_TRUE(good.Handshake("HWE.CN.VE.A.1.0", "CAM1"));
    EXPECT_TRUE(WaitOnline("CAM1"));
    Camera &bad = Cam("127.0.0.3");
    ASSERT_TRUE(bad.Connect(static_cast<uint16_t>(port)));
    bad.Handshake("HWE.CN.VE.A.1.0", "CAM9");
    EXPECT_TRUE(bad.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return Refusals("127.0.0.3") == 1; }));
    EXPECT_EQ((std::vector<std::string>{"CAM1"}), OnlineNames());
    EXPECT_EQ(1, LogCount("127.0.0.3 ID(CAM9): 不在允许的摄像机列表中"));
    EXPECT_EQ(1, qvparkCameraAllowed("127.0.0.2", "CAM1"));
    EXPECT_EQ(0, qvparkCameraAllowed("127.0.0.3", "CAM9"));
    EXPECT_EQ(0, qvparkCameraAllowed(nullptr, "CAM9"));
    EXPECT_EQ(1, qvparkCameraAllowed("127.0.0.3", nullptr)) << "only what is known is judged";
    EXPECT_EQ(1, qvparkCameraAllowed("", "")) << "only what is known is judged";
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_IP));
    EXPECT_EQ(1, qvparkCameraAllowed("127.0.0.3", "CAM9")) << "IDs count only when naming by ID";
}

// A bad list is refused whole, the list in force stays; null lets everyone
// in again.
TEST_F(AllowList, BadListsChangeNothing)
{
    ASSERT_EQ(0, qvparkSetCameraAllowList("127.0.0.2"));
    std::string many;
    for (int i = 0; i < 257; ++i)
        many += "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200) + " ";
    const struct {
        std::string list;
        int code;
    } cases[] = {
        {"127.0.0.3, cam-1", -1},   {"127.0.0.3 127.0.0.0/33", -1},
        {"127.0.0.3 127.0.0.0/", -1}, {"ABCDEFGHIJKL", -1},
        {"127.0.0.256", -1},        {many, -4},
        // Hostile texts: control bytes, an over-long item, a sign.
        {"127.0.0.3\x1b[2J\r\nforged line", -1}, {std::string(40, '1'), -1},
        {"127.0.0.0/-1", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list.substr(0, 40));
        EXPECT_EQ(c.code, qvparkSetCameraAllowList(c.list.c_str()));
        EXPECT_EQ(EINVAL, qvparkLastSystemError());
    }
    EXPECT_EQ(std::string::npos, Log().find('\x1b')) << "control bytes are escaped in the log";
    EXPECT_EQ(0, LogCount("\nforged line"));
    Camera &refused = Cam("127.0.0.3");
    ASSERT_TRUE(refused.Connect(static_cast<uint16_t>(port)));
    EXPECT_TRUE(refused.WaitClosed()) << "the earlier list is in force";

    ASSERT_EQ(0, qvparkSetCameraAllowList(nullptr));
    Camera &cam = Cam("127.0.0.4");
    ASSERT_TRUE(cam.Connect(static_cast<uint16_t>(port)));
    EXPECT_TRUE(cam.Handshake());
    EXPECT_TRUE(WaitOnline("127.0.0.4"));
}

// QVPARK_CAMERA_ALLOW, read by SocketInit.
TEST_F(AllowList, FromTheEnvironment)
{
    ASSERT_EQ(0, SocketClose());
    setenv("QVPARK_CAMERA_ALLOW", "127.0.0.8", 1);
    ASSERT_EQ(0, SocketInit(port));
    Camera &refused = Cam("127.0.0.7");
    ASSERT_TRUE(refused.Connect(static_cast<uint16_t>(port)));
    EXPECT_TRUE(refused.WaitClosed());
    Camera &cam = Cam("127.0.0.8");
    ASSERT_TRUE(cam.Connect(static_cast<uint16_t>(port)));
    EXPECT_TRUE(cam.Handshake());
    EXPECT_TRUE(WaitOnline("127.0.0.8"));

    ASSERT_EQ(0, SocketClose());
    setenv("QVPARK_CAMERA_ALLOW", "127.0.0.8 not*valid", 1);
    ASSERT_EQ(0, SocketInit(port));
    EXPECT_EQ(1, LogCount("环境变量QVPARK_CAMERA_ALLOW的值无效,已忽略:127.0.0.8 not*valid\n"));
}

// qvparkSocketInitOn listens on the one address; SocketInit on every one.
TEST_F(AllowList, ListenAddress)
{
    ASSERT_EQ(0, SocketClose());
    ASSERT_EQ(0, qvparkSocketInitOn("127.0.0.1", port));
    EXPECT_TRUE(Connects("127.0.0.2", "127.0.0.1", port));
    EXPECT_FALSE(Connects("127.0.0.2", "127.0.0.9", port));
    Camera &cam = Cam("127.0.0.3");
    ASSERT_TRUE(cam.Connect(static_cast<uint16_t>(port)));
    EXPECT_TRUE(cam.Handshake());
    EXPECT_TRUE(WaitOnline("127.0.0.3"));
    cams.clear();
    ASSERT_EQ(0, SocketClose());

    ASSERT_EQ(0, SocketInit(port));
    EXPECT_TRUE(Connects("127.0.0.2", "127.0.0.9", port));
    ASSERT_EQ(0, SocketClose());
    ASSERT_EQ(0, qvparkSocketInitOn("", port)) << "every address";
    EXPECT_TRUE(Connects("127.0.0.2", "127.0.0.9", port));
}

}  // namespace
