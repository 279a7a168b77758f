// The connection messages through real TCP: C, V and D frames, their
// replies, refusals and what becomes of a refused camera.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <atomic>
#include <regex>

using camsim::Camera;
using camsim::Frame;
using Bytes = std::vector<uint8_t>;

namespace {

// Plays cameras that connect from separate loopback addresses, sends their connection frames and
// checks what the server answers, logs, prints and stores. The server works on its own threads, so
// a test first waits for a reply, a link state or a camera count and only then looks at the
// results. Records in g_ipInfo are read and changed under the Ipinfo mutex, and slots are filled
// in order of connection. The checks made while it is held are EXPECT ones, because a failing
// ASSERT would return with the mutex still locked.
class Handshake : public ServerTest {
protected:
    // Looks the record up by address, also in the test that names cameras by ID, and gives false
    // if the state is not reached in time.
    bool WaitState(const std::string &ip, int state)
    {
        return WaitUntil([&] { return RecordLinkState(ip) == state; });
    }
    // A successful Connect on the camera's side does not mean the server has made its record yet.
    // Tests wait for the count before they touch a slot directly.
    bool WaitCount(int n)
    {
        return WaitUntil([&] { return CameraCount() == n; });
    }
};

// Pairs the length of a C payload with the payload expected in the answer; the content sent is the
// same filler byte throughout, so only the length can make a difference.
struct CCase {
    size_t payloadLength;
    Bytes reply;   // empty: no reply
};

TEST_F(Handshake, CFrameReplyEchoesHeaderThenVersionRequestWithNextSerial)
{
    // Lengths 3 and 4 get the three-byte reply, the other non-zero lengths a single zero byte, and
    // an empty payload gets no reply, though the version request still follows.
    const CCase cases[] = {
        {4, {0x00, 0x04, 0x00}}, {3, {0x00, 0x04, 0x00}}, {1, {0x00}},
        {2, {0x00}},             {9, {0x00}},             {0, {}},
    };
    int n = 2;
    for (const CCase &c : cases) {
        SCOPED_TRACE("payload length " + std::to_string(c.payloadLength));
        Camera cam("127.0.0." + std::to_string(n++));
        ASSERT_TRUE(cam.Connect(port));
        ASSERT_TRUE(WaitCount(1));
        // Read after the connection is registered and before the C frame goes out, so that the
        // version request is the next frame to take a serial. If the counter stands at 40, the
        // request must carry 41.
        unsigned int before = g_TimeStamp.load();
        // Serial 7, count 3 and index 2 all differ, so a reply that mixes up the fields or fills
        // in defaults is noticed.
        ASSERT_TRUE(cam.Send(camsim::kC, Bytes(c.payloadLength, 0x11), 7, 3, 2));
        auto request = cam.WaitForCommand(camsim::kV);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(before + 1, request->timeStamp);
        EXPECT_EQ(1, request->packetCount);
        EXPECT_EQ(0, request->packetIndex);
        EXPECT_TRUE(request->payload.empty());

        // The reply, if any, went out before the request on the same link.
        std::vector<Frame> got = cam.Received();
        ASSERT_EQ(c.reply.empty() ? 1u : 2u, got.size());
        if (!c.reply.empty()) {
            EXPECT_EQ(7u, got[0].timeStamp);
            EXPECT_EQ(camsim::kC, got[0].command);
            EXPECT_EQ(3, got[0].packetCount);
            EXPECT_EQ(2, got[0].packetIndex);
            EXPECT_EQ(c.reply, got[0].payload);
        }
        // The old record must be gone before the next round, otherwise its wait for one camera
        // could be met by the previous one.
        cam.Close();
        ASSERT_TRUE(WaitCount(0));
    }
}

TEST_F(Handshake, VersionRequestBytes)
{
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Send(camsim::kC, {0, 0, 0, 0}));
    auto request = cam.WaitForCommand(camsim::kV);
    ASSERT_TRUE(request.has_value());
    Frame expected;
    // The serial is taken from the request because it changes from run to run; every other byte is
    // fixed by the comparison. The command is written as a number, so a wrong constant in the
    // simulator cannot hide an error.
    expected.timeStamp = request->timeStamp;
    expected.command = 0x56;
    EXPECT_EQ(camsim::Hex(camsim::EncodeFrame(expected)),
              camsim::Hex(request->wire));
}

TEST_F(Handshake, NewestFamilyGoesOnlineWithLogAndConsoleLines)
{
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    std::string console;
    {
        // Capturing has to start before the handshake, since the server prints the line while the
        // camera is going online.
        StdoutCapture capture;
        ASSERT_TRUE(cam.Handshake("HWE.CN.VE.A.1.0"));
        ASSERT_TRUE(WaitOnline("127.0.0.2"));
        console = capture.Text();
    }
    EXPECT_TRUE(std::regex_search(
        console, std::regex("^127\\.0\\.0\\.2 connected in \\d{4}-\\d\\d-\\d\\d "
                            "\\d\\d:\\d\\d:\\d\\d\n$")))
        << console;
    EXPECT_EQ(1, LogCount("[INFO](Server): 127.0.0.2连接成功\n"));
    Ipinfo_Mutex_lock();
    EXPECT_STREQ("HWE.CN.VE.A.1.0", g_ipInfo[0].versionText);
    Ipinfo_Mutex_unlock();
}

TEST_F(Handshake, LongVersionTextKeepsNineteenCharacters)
{
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake("HWE.CN.VE.A.1.0.123456789"));
    ASSERT_TRUE(WaitOnline("127.0.0.2"));
    Ipinfo_Mutex_lock();
    // Of the 25 characters sent, the first 19 are kept, which cuts the text after "123".
    EXPECT_STREQ("HWE.CN.VE.A.1.0.123", g_ipInfo[0].versionText);
    Ipinfo_Mutex_unlock();
}

TEST_F(Handshake, RefusedCameraIsRemovedWhenItSendsAgain)
{
    Camera cam("127.0.0.2");
    Camera other("127.0.0.3");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(other.Connect(port));
    ASSERT_TRUE(WaitCount(2));
    // The handshake succeeds from the camera's point of view even with firmware that is too old.
    // The refusal shows only in the link state, and the connection stays open until the next
    // frame.
    ASSERT_TRUE(cam.Handshake("HWA.CN.UE.B.1.5"));
    ASSERT_TRUE(WaitState("127.0.0.2", QV_LINK_REFUSED));
    EXPECT_EQ(1, LogCount("[FATAL](Server): 127.0.0.2被下线,版本太低,请升级！\n"));
    EXPECT_TRUE(OnlineNames().empty());

    // Its next frame is not handled: the record goes, the link closes.
    ASSERT_TRUE(cam.Send(camsim::kB, {}));
    EXPECT_TRUE(cam.WaitClosed());
    EXPECT_TRUE(WaitCount(1));
    EXPECT_EQ(1, LogCount("[FATAL](Server): 127.0.0.2不支持SDK\n"));
    // This kind of removal has its own log line; neither a receive message nor the usual
    // disconnect line may accompany it.
    EXPECT_EQ(0, LogCount("Recv(127.0.0.2)"));
    EXPECT_EQ(0, LogCount("127.0.0.2断开"));
    // The other camera moved down into slot 0 and is still served.
    Ipinfo_Mutex_lock();
    // Removing a record shifts the later ones down, so a slot number must not be kept across a
    // removal.
    EXPECT_STREQ("127.0.0.3", g_ipInfo[0].ipAddress);
    Ipinfo_Mutex_unlock();
    ASSERT_TRUE(other.Handshake());
    EXPECT_TRUE(WaitOnline("127.0.0.3"));
}

TEST_F(Handshake, CapabilityRefusalSendsNoVersionRequest)
{
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(WaitCount(1));
    Ipinfo_Mutex_lock();
    g_ipInfo[0].capabilityA = 2;   // what a capability report may set
    Ipinfo_Mutex_unlock();
    std::string console;
    {
        StdoutCapture capture;
        // The capability is examined when the C frame arrives. The camera still gets its normal
        // three-byte reply and is refused afterwards, with the version request left out.
        ASSERT_TRUE(cam.Send(camsim::kC, {0, 0, 0, 0}, 5));
        auto reply = cam.WaitForCommand(camsim::kC);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ((Bytes{0x00, 0x04, 0x00}), reply->payload);
        ASSERT_TRUE(WaitState("127.0.0.2", QV_LINK_REFUSED));
        console = capture.Text();
    }
    EXPECT_EQ("127.0.0.2 Not support SDK!!!\n", console);
    EXPECT_EQ(1, LogCount("[TRACE](Server): 127.0.0.2被下线,不支持SDK\n"));
    EXPECT_TRUE(cam.NothingFor([](const Frame &f) { return f.command == camsim::kV; }, 300));

    ASSERT_TRUE(cam.Send(camsim::kE, {1}));
    EXPECT_TRUE(cam.WaitClosed());
    EXPECT_TRUE(WaitCount(0));
    EXPECT_EQ(1, LogCount("[FATAL](Server): 127.0.0.2不支持SDK\n"));
}

TEST_F(Handshake, SecondCapabilityValueRefusesToo)
{
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(WaitCount(1));
    Ipinfo_Mutex_lock();
    // Only this field is set and the other keeps its initial value, which shows that either of
    // them is enough for a refusal.
    g_ipInfo[0].capabilityB = 1;
    Ipinfo_Mutex_unlock();
    ASSERT_TRUE(cam.Send(camsim::kC, {}));
    EXPECT_TRUE(WaitState("127.0.0.2", QV_LINK_REFUSED));
    EXPECT_TRUE(cam.Received().empty());   // empty payload: no reply either
}

TEST_F(Handshake, DuplicateDeviceIdRefusedInIdMode)
{
    // In this mode a camera is listed under its device ID, so WaitOnline is given "CAM1", while
    // the link state is still looked up by address.
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    Camera first("127.0.0.2");
    Camera second("127.0.0.3");
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(first.Handshake("HWE.CN.VE.A.1.0", "CAM1"));
    ASSERT_TRUE(WaitOnline("CAM1"));

    ASSERT_TRUE(second.Connect(port));
    std::string console;
    {
        StdoutCapture capture;
        // No reply to its D frame, so the handshake reports a failure.
        EXPECT_FALSE(second.Handshake("HWE.CN.VE.A.1.0", "CAM1", 500));
        ASSERT_TRUE(WaitState("127.0.0.3", QV_LINK_REFUSED));
        console = capture.Text();
    }
    EXPECT_NE(std::string::npos, console.find("ID(CAM1) again!\n")) << console;
    EXPECT_EQ(1, LogCount("[TRACE](Server): ID(CAM1)重复\n"));
    Ipinfo_Mutex_lock();
    // The first camera was online before the second connected, so the second has slot 1.
    EXPECT_STREQ("", g_ipInfo[1].deviceId);   // not stored
    Ipinfo_Mutex_unlock();

    // The refused camera goes with its next frame; the first stays.
    ASSERT_TRUE(second.Send(camsim::kG, {}));
    EXPECT_TRUE(second.WaitClosed());
    EXPECT_TRUE(WaitCount(1));
    EXPECT_EQ(std::vector<std::string>{"CAM1"}, OnlineNames());

    // An online camera that announces its own ID again is refused as well.
    uint32_t ts = 77;
    ASSERT_TRUE(first.Send(camsim::kD, camsim::Bytes("CAM1"), ts));
    EXPECT_TRUE(WaitState("127.0.0.2", QV_LINK_REFUSED));
    // Searching for serial 77 singles out an answer to this D frame from any other frame the
    // server may send.
    EXPECT_TRUE(first.NothingFor([&](const Frame &f) { return f.timeStamp == ts; }, 300));
}

TEST_F(Handshake, SameDeviceIdIsStoredInIpMode)
{
    Camera first("127.0.0.2");
    Camera second("127.0.0.3");
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(second.Connect(port));
    EXPECT_TRUE(first.Handshake("HWE.CN.VE.A.1.0", "CAM1"));
    EXPECT_TRUE(second.Handshake("HWE.CN.VE.A.1.0", "CAM1"));
    EXPECT_TRUE(WaitOnline("127.0.0.2"));
    EXPECT_TRUE(WaitOnline("127.0.0.3"));
    Ipinfo_Mutex_lock();
    // Both slots must hold the same text, so it does not matter which of the two cameras was
    // registered first.
    EXPECT_STREQ("CAM1", g_ipInfo[0].deviceId);
    EXPECT_STREQ("CAM1", g_ipInfo[1].deviceId);
    Ipinfo_Mutex_unlock();
}

TEST_F(Handshake, LongDeviceIdIsCutToEleven)
{
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    EXPECT_TRUE(cam.Handshake("HWE.CN.VE.A.1.0", "ABCDEFGHIJKLMNOP"));
    Ipinfo_Mutex_lock();
    // Eleven of the 16 letters remain, A to K. With an ID given, the handshake returns true only
    // after the D reply, so reading the slot at once relies on the ID being stored before that
    // reply is sent.
    EXPECT_STREQ("ABCDEFGHIJK", g_ipInfo[0].deviceId);
    Ipinfo_Mutex_unlock();
}

TEST_F(Handshake, FFrameGetsZeroReply)
{
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());
    ASSERT_TRUE(cam.Send(camsim::kF, {1, 2, 3}, 9, 2, 1));
    auto reply = cam.WaitFor([](const Frame &f) { return f.command == camsim::kF; });
    ASSERT_TRUE(reply.has_value());
    // Serial, count and index come back unchanged, but the three payload bytes are replaced by a
    // single zero.
    EXPECT_EQ(9u, reply->timeStamp);
    EXPECT_EQ(2, reply->packetCount);
    EXPECT_EQ(1, reply->packetIndex);
    EXPECT_EQ(Bytes{0x00}, reply->payload);
}

// The second F frame while an import waits for its first acknowledgement
// ends the import with state 5.
std::atomic<int> g_wlCalls{0}, g_wlProgress{-1}, g_wlState{-1};
// The call counter is raised last. A test that sees it reach 1 can therefore rely on progress and
// state being set already.
void OnImportEnd(char *, int progress, int state)
{
    g_wlProgress = progress;
    g_wlState = state;
    ++g_wlCalls;
}

TEST_F(Handshake, FFramesDuringAnImportReachTheWhiteListModule)
{
    g_wlCalls = 0;
    ASSERT_EQ(0, InitQVQueryWhiteListProgressCallbackFun(OnImportEnd));
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());
    ASSERT_TRUE(WaitOnline("127.0.0.2"));
    Ipinfo_Mutex_lock();
    // The state is put straight into the record, so the frames below meet a running import without
    // a list having to be sent.
    g_ipInfo[0].whiteListState = QV_WL_STARTED;
    Ipinfo_Mutex_unlock();
    // Each frame is answered before the next one goes out, so the check after serial 11 sees the
    // effect of exactly one F frame.
    for (uint32_t ts : {11u, 12u}) {
        ASSERT_TRUE(cam.Send(camsim::kF, {}, ts));
        ASSERT_TRUE(cam.WaitFor([ts](const Frame &f) { return f.timeStamp == ts; }));
        if (ts == 11)
            EXPECT_EQ(0, g_wlCalls.load());   // one F frame changes nothing
    }
    // The callback may come after the reply to serial 12, so its call has to be waited for.
    ASSERT_TRUE(WaitUntil([] { return g_wlCalls.load() == 1; }));
    EXPECT_EQ(0, g_wlProgress.load());
    EXPECT_EQ(QV_WL_FAILED, g_wlState.load());
}

TEST_F(Handshake, FramesTakenWithoutActionGetNoReply)
{
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());
    // Drops the frames of the handshake, so that the count below covers only answers to what
    // follows.
    cam.ClearReceived();
    for (uint8_t code : {camsim::kB, camsim::kE, camsim::kG, camsim::kR,
                         camsim::kL, camsim::kM, camsim::kO, camsim::kP,
                         camsim::kQ, camsim::k129, camsim::k130})
        ASSERT_TRUE(cam.Send(code, {0x01}));
    // A frame after them that is answered: everything before it was handled.
    ASSERT_TRUE(cam.Send(camsim::kF, {}, 500));
    ASSERT_TRUE(cam.WaitFor([](const Frame &f) { return f.timeStamp == 500; }));
    // Replies arrive in order on one link. An answer to an earlier frame would have come before
    // serial 500 and raised the count above 1.
    EXPECT_EQ(1u, cam.Received().size());
    EXPECT_EQ(0, cam.BadFrames());
}

}  // namespace
