// Who holds a camera's slot: a rebooted camera takes over its old link once
// that link fails to answer a proof-of-life request, a live camera is never
// replaced (however quiet), a connection that does not finish its handshake
// is dropped, nothing but the handshake counts before online, and in naming
// mode 2 one address cannot take every slot.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using camsim::Camera;
using camsim::Frame;

namespace {

struct Seen {
    int event, reason;
    std::string camera;
};
std::mutex g_eventsMu;
std::vector<Seen> g_events;

void OnLinkEvent(const qvparkLinkEvent *e, void *)
{
    std::lock_guard<std::mutex> lock(g_eventsMu);
    g_events.push_back({e->event, e->reason, e->camera != nullptr ? e->camera : ""});
}

int EventCount(int event, int reason, const std::string &camera)
{
    std::lock_guard<std::mutex> lock(g_eventsMu);
    int n = 0;
    for (const Seen &s : g_events)
        n += s.event == event && s.reason == reason && s.camera == camera;
    return n;
}

// Longer than the proof-of-life window, with room for a loaded machine.
const int kVerdictMs = 10000;

std::mutex g_progressMu;
std::vector<std::pair<std::string, int>> g_progress;

class Takeover : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_eventsMu);
            g_events.clear();
        }
        qvparkSetLinkEventCallback(OnLinkEvent, nullptr);
    }
    // Naming by ID: connected, handshake with this ID, listed online.
    bool OnlineAs(Camera &cam, const std::string &id)
    {
        return cam.Connect(port) && cam.Handshake("HWE.CN.VE.A.1.0", id) && WaitOnline(id);
    }
    // The camera answers an F frame.
    static bool Served(Camera &cam, uint32_t serial)
    {
        return cam.Send(camsim::kF, {}, serial) &&
               cam.WaitFor([serial](const Frame &f) { return f.timeStamp == serial; },
                           3000)
                   .has_value();
    }
};

TEST_F(Takeover, RebootedCameraTakesOverItsSilentOldLink)
{
    {
        std::lock_guard<std::mutex> lock(g_progressMu);
        g_progress.clear();
    }
    ASSERT_EQ(0, InitQVQueryWhiteListProgressCallbackFun(
                     [](char *name, int, int state) {
                         std::lock_guard<std::mutex> lock(g_progressMu);
                         g_progress.emplace_back(name, state);
                     }));
    Camera old("127.0.0.2");
    ASSERT_TRUE(old.Connect(port));
    ASSERT_TRUE(old.Handshake());
    ASSERT_TRUE(WaitOnline("127.0.0.2"));
    // An import waits for the camera's first acknowledgement...
    std::string list = std::string(getenv("QV_SOURCE_DIR")) +
                       "/tests/fixtures/whitelist/cn_titles.expected.txt";
    ASSERT_EQ(0, qvparkImportWhiteList(const_cast<char *>("127.0.0.2"), list.c_str()));
    // ...when the camera reboots: its old link goes quiet without a FIN.
    old.SetReading(false);
    ASSERT_EQ(0, Server_TestAgeCamera("127.0.0.2", 6000));

    Camera fresh("127.0.0.2");
    ASSERT_TRUE(fresh.Connect(port));
    // While the old link is given its chance to answer, other cameras are
    // accepted and served.
    Camera other("127.0.0.12");
    ASSERT_TRUE(other.Connect(port));
    EXPECT_TRUE(other.Handshake());
    EXPECT_TRUE(WaitOnline("127.0.0.12"));
    EXPECT_TRUE(Served(other, 6050));
    // The old link got the version request and, mute, is taken over within
    // the bound.
    EXPECT_TRUE(fresh.Handshake("HWE.CN.VE.A.1.0", "", kVerdictMs));
    EXPECT_TRUE(WaitLog("[FATAL](Server): 127.0.0.2断开\n"));
    EXPECT_TRUE(WaitLog("127.0.0.2: silent link taken over by a new connection (127.0.0.2)\n"));
    // The new record alone, online (its V frame may still be on its way).
    EXPECT_TRUE(WaitUntil([&] {
        return CameraCount() == 2 && RecordLinkState("127.0.0.2") == QV_LINK_ONLINE;
    }));
    EXPECT_TRUE(Served(fresh, 6100));
    EXPECT_EQ(0, qvparkOpen(const_cast<char *>("127.0.0.2")));
    EXPECT_TRUE(fresh.WaitForCommand(camsim::kR).has_value());
    // The old import ended as failed, and the events tell why.
    EXPECT_TRUE(WaitUntil([] {
        std::lock_guard<std::mutex> lock(g_progressMu);
        return g_progress.size() == 1 && g_progress[0].second == 5;
    }));
    EXPECT_TRUE(WaitUntil([] {
        return EventCount(QV_EVENT_OFFLINE, QV_REASON_TAKEN_OVER, "127.0.0.2") == 1 &&
               EventCount(QV_EVENT_ONLINE, QV_REASON_HANDSHAKE, "127.0.0.2") == 2;
    }));
    old.SetReading(true);
    EXPECT_TRUE(old.WaitClosed());
}

TEST_F(Takeover, LiveCameraIsNeverReplaced)
{
    Camera live("127.0.0.3");
    ASSERT_TRUE(live.Connect(port));
    ASSERT_TRUE(live.Handshake());
    ASSERT_TRUE(WaitOnline("127.0.0.3"));
    // A second device on the same address tries, again and again.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(Served(live, 6200 + k));   // live: it just sent
        Camera twin("127.0.0.3");
        ASSERT_TRUE(twin.Connect(port));
        twin.Send(camsim::kC, {0x00, 0x01, 0x02, 0x03});
        EXPECT_TRUE(twin.WaitClosed());
    }
    EXPECT_TRUE(Served(live, 6300));
    EXPECT_EQ(1, CameraCount());
    EXPECT_EQ(3, LogCount("127.0.0.3: second connection refused, the first is live\n"));
    EXPECT_EQ(0, LogCount("127.0.0.3断开"));
    EXPECT_TRUE(WaitUntil([] {
        return EventCount(QV_EVENT_REFUSED, QV_REASON_DUPLICATE, "127.0.0.3") == 3;
    }));
}

TEST_F(Takeover, ConnectionWithoutHandshakeIsDropped)
{
    Camera quiet("127.0.0.4");
    ASSERT_TRUE(quiet.Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return CameraCount() == 1; }));
    // A byte now and then keeps it from being silent, not from the limit.
    ASSERT_TRUE(quiet.SendRaw({0x00}));
    ASSERT_EQ(0, Server_TestAgeCamera("127.0.0.4", 11000));
    EXPECT_TRUE(quiet.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return CameraCount() == 0; }));
    EXPECT_TRUE(WaitLog("127.0.0.4: no handshake within 10 s, connection closed\n"));
    EXPECT_TRUE(WaitUntil([] {
        return EventCount(QV_EVENT_REFUSED, QV_REASON_HANDSHAKE_TIMEOUT, "127.0.0.4") == 1;
    }));

    // An online camera is not subject to it.
    Camera cam("127.0.0.5");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());
    ASSERT_TRUE(WaitOnline("127.0.0.5"));
    ASSERT_EQ(0, Server_TestAgeCamera("127.0.0.5", 11000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(Served(cam, 6400));
}

TEST_F(Takeover, OnlyTheHandshakeCountsBeforeOnline)
{
    Camera early("127.0.0.6");
    ASSERT_TRUE(early.Connect(port));
    // A heartbeat, an acknowledgement and a picture piece before the
    // handshake: none of them is answered or acted on.
    early.Send(camsim::kF, {}, 6501);
    early.Send(camsim::k151, {0x00, 0x01}, 6502);
    early.Send(camsim::kJ, std::vector<uint8_t>(64, 0x11), 6503, 2, 0);
    EXPECT_TRUE(early.NothingFor([](const Frame &) { return true; }, 300));
    EXPECT_TRUE(early.Handshake());
    EXPECT_TRUE(WaitOnline("127.0.0.6"));
    EXPECT_TRUE(Served(early, 6504));
}

TEST_F(Takeover, IdModeBoundsConnectionsPerAddress)
{
    ASSERT_EQ(0, qvparkSetCommunicateWay(2));
    std::vector<std::unique_ptr<Camera>> cams;
    for (int k = 0; k < 16; ++k) {
        cams.emplace_back(new Camera("127.0.0.7"));
        ASSERT_TRUE(cams.back()->Connect(port));
    }
    ASSERT_TRUE(WaitUntil([&] { return CameraCount() == 16; }));
    Camera extra("127.0.0.7");
    ASSERT_TRUE(extra.Connect(port));
    EXPECT_TRUE(extra.WaitClosed());
    EXPECT_TRUE(WaitLog("127.0.0.7: more than 16 connections from one address refused\n"));
    EXPECT_EQ(16, CameraCount());
    // Another address is not held up.
    Camera other("127.0.0.8");
    EXPECT_TRUE(OnlineAs(other, "CAMB"));
    // A silent one among the sixteen, still in its handshake, gives way to
    // a new connection.
    ASSERT_EQ(0, Server_TestAgeCamera("127.0.0.7", 6000));
    Camera late("127.0.0.7");
    EXPECT_TRUE(OnlineAs(late, "CAML"));
    EXPECT_TRUE(WaitUntil([&] { return CameraCount() == 17; }));
}

TEST_F(Takeover, IdModeRebootedCameraTakesOverItsId)
{
    ASSERT_EQ(0, qvparkSetCommunicateWay(2));
    Camera old("127.0.0.9");
    EXPECT_TRUE(OnlineAs(old, "GATE1"));
    // A second camera with the same ID while the first is live: refused.
    Camera clash("127.0.0.10");
    ASSERT_TRUE(clash.Connect(port));
    EXPECT_FALSE(clash.Handshake("HWE.CN.VE.A.1.0", "GATE1", 1000));
    EXPECT_TRUE(WaitLog("ID(GATE1)重复"));

    // The first reboots (its old link goes mute) and comes back elsewhere.
    old.SetReading(false);
    Camera fresh("127.0.0.11");
    ASSERT_TRUE(fresh.Connect(port));
    EXPECT_TRUE(fresh.Handshake("HWE.CN.VE.A.1.0", "GATE1", kVerdictMs));
    EXPECT_TRUE(WaitLog("[FATAL](Server): GATE1断开\n"));
    EXPECT_TRUE(WaitUntil([&] { return OnlineNames() == std::vector<std::string>{"GATE1"}; }));
    EXPECT_EQ(0, qvparkOpen(const_cast<char *>("GATE1")));
    EXPECT_TRUE(fresh.WaitForCommand(camsim::kR).has_value());
    old.SetReading(true);
    EXPECT_TRUE(old.WaitClosed());
}

}  // namespace

// A camera that is connected and reading but has sent nothing for a while
// (the protocol asks for traffic only once a minute) keeps its link against
// every kind of claim: it answers the proof-of-life request, the claimant
// is refused, the answer is not taken as news, and the camera is still
// reached by name.
struct QuietCase {
    const char *what;
    int mode;
    const char *liveIp;
    const char *claimIp;
    bool claimsId;      // the claimant announces the live camera's ID
    int neighbours;     // further live cameras on the live camera's address
};

class QuietLiveCamera : public Takeover,
                        public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietLiveCamera, KeepsItsLink)
{
    const QuietCase &c = GetParam();
    ASSERT_EQ(0, qvparkSetCommunicateWay(c.mode));
    const bool byId = c.mode == QV_NAME_BY_ID;
    const std::string name = byId ? "LANE1" : c.liveIp;
    Camera live(c.liveIp);
    ASSERT_TRUE(live.Connect(port));
    ASSERT_TRUE(live.Handshake("HWE.CN.VE.A.1.0", byId ? "LANE1" : ""));
    ASSERT_TRUE(WaitOnline(name));
    std::vector<std::unique_ptr<Camera>> others;
    for (int k = 0; k < c.neighbours; ++k) {
        others.emplace_back(new Camera(c.liveIp));
        ASSERT_TRUE(OnlineAs(*others.back(), "N" + std::to_string(k)));
    }
    const int before = CameraCount();
    // Quiet for longer than any guess at a reboot would allow.
    ASSERT_EQ(0, Server_TestAgeCamera(c.liveIp, 6000));

    Camera claim(c.claimIp);
    ASSERT_TRUE(claim.Connect(port));
    if (c.claimsId)
        EXPECT_FALSE(claim.Handshake("HWE.CN.VE.A.1.0", "LANE1", 1000));
    else
        claim.Send(camsim::kC, {0x00, 0x01, 0x02, 0x03});
    // The live camera was asked, and its answer settled it.
    EXPECT_TRUE(live.WaitFor([](const Frame &f) {
        return f.command == camsim::kV && f.payload.empty();
    }).has_value());
    if (c.claimsId) {
        EXPECT_TRUE(WaitLog("ID(LANE1)重复"));
        EXPECT_TRUE(WaitUntil([&] { return EventCount(QV_EVENT_REFUSED, QV_REASON_DUPLICATE,
                                                      c.claimIp) == 1; }));
        claim.Send(camsim::kF, {});   // a refused camera is closed when it sends
    }
    EXPECT_TRUE(claim.WaitClosed(kVerdictMs));
    EXPECT_TRUE(WaitUntil([&] { return CameraCount() == before; }));
    EXPECT_EQ(0, LogCount("断开"));
    EXPECT_EQ(0, LogCount("taken over"));
    // The answer was no second handshake.
    EXPECT_EQ(1 + c.neighbours + (c.claimsId ? 1 : 0), LogCount("连接成功"));
    EXPECT_EQ(1, EventCount(QV_EVENT_ONLINE, QV_REASON_HANDSHAKE, name));
    // The gate frame goes to the real camera.
    EXPECT_EQ(0, qvparkOpen(const_cast<char *>(name.c_str())));
    EXPECT_TRUE(live.WaitForCommand(camsim::kR).has_value());
    EXPECT_FALSE(claim.WaitForCommand(camsim::kR, 200).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Claims, QuietLiveCamera,
    ::testing::Values(
        QuietCase{"ByAddressBareConnect", QV_NAME_BY_IP, "127.0.0.20", "127.0.0.20", false, 0},
        QuietCase{"ByIdImpostorElsewhere", QV_NAME_BY_ID, "127.0.0.21", "127.0.0.22", true, 0},
        QuietCase{"ByIdImpostorSameAddress", QV_NAME_BY_ID, "127.0.0.23", "127.0.0.23", true, 0},
        QuietCase{"ByIdSeventeenthFromAddress", QV_NAME_BY_ID, "127.0.0.24", "127.0.0.24",
                  false, 15}),
    [](const ::testing::TestParamInfo<QuietCase> &i) { return std::string(i.param.what); });

// A link that fails the proof-of-life request gives way: one that a reset
// ends at once (a rebooted camera's stack answers the request so), or one
// that stays mute for the window, also at the per-address bound.
struct DeadCase {
    const char *what;
    int mode;
    const char *ip;
    int neighbours;   // further online cameras on the address
    bool reset;       // the old link is reset once it was asked
    int reason;       // of the old link's offline event
};

class DeadOldLink : public Takeover, public ::testing::WithParamInterface<DeadCase> {};

TEST_P(DeadOldLink, GivesWayToTheNewConnection)
{
    const DeadCase &c = GetParam();
    ASSERT_EQ(0, qvparkSetCommunicateWay(c.mode));
    const bool byId = c.mode == QV_NAME_BY_ID;
    const std::string oldName = byId ? "OLD" : c.ip;
    const std::string newName = byId ? "NEW" : c.ip;
    Camera old(c.ip);
    ASSERT_TRUE(old.Connect(port));
    ASSERT_TRUE(old.Handshake("HWE.CN.VE.A.1.0", byId ? "OLD" : ""));
    ASSERT_TRUE(WaitOnline(oldName));
    std::vector<std::unique_ptr<Camera>> others;
    for (int k = 0; k < c.neighbours; ++k) {
        others.emplace_back(new Camera(c.ip));
        ASSERT_TRUE(OnlineAs(*others.back(), "N" + std::to_string(k)));
    }
    ASSERT_EQ(0, Server_TestAgeCamera(c.ip, 6000));   // the quietest
    // Rebooted: the old link's camera answers nothing any more.
    old.SetAnswerVersion(false);
    if (!c.reset)
        old.SetReading(false);

    Camera fresh(c.ip);
    ASSERT_TRUE(fresh.Connect(port));
    auto handshake = std::async(std::launch::async, [&] {
        return fresh.Handshake("HWE.CN.VE.A.1.0", byId ? "NEW" : "", kVerdictMs);
    });
    if (c.reset) {
        EXPECT_TRUE(old.WaitFor([](const Frame &f) {
            return f.command == camsim::kV && f.payload.empty();
        }).has_value());
        old.Abort();
    }
    EXPECT_TRUE(handshake.get());
    EXPECT_TRUE(WaitOnline(newName));
    EXPECT_TRUE(WaitUntil([&] { return EventCount(QV_EVENT_OFFLINE, c.reason, oldName) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return CameraCount() == 1 + c.neighbours; }));
    EXPECT_EQ(0, qvparkOpen(const_cast<char *>(newName.c_str())));
    EXPECT_TRUE(fresh.WaitForCommand(camsim::kR).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Claims, DeadOldLink,
    ::testing::Values(
        DeadCase{"ResetByAddress", QV_NAME_BY_IP, "127.0.0.50", 0, true, QV_REASON_CLOSED},
        DeadCase{"MuteAtTheBoundById", QV_NAME_BY_ID, "127.0.0.51", 15, false,
                 QV_REASON_TAKEN_OVER}),
    [](const ::testing::TestParamInfo<DeadCase> &i) { return std::string(i.param.what); });
