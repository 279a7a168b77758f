// Link events through real TCP: online with the version text, offline for
// each cause, refusals, delivery rules (receive thread, no lock, before the
// camera's first plate, on the SocketClose thread at stop), registering
// from a callback, and the per-camera statistics.
#include "camsim.h"
#include "picture.h"
#include "plate_support.h"
#include "server_fixture.h"
#include "testutil.h"

#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using camsim::Camera;
using camsim::Frame;
using Bytes = std::vector<uint8_t>;

namespace {

struct Seen {
    int size, event, reason;
    std::string camera, address, version;
    bool onReceiveThread, lockHeld;
    std::thread::id thread;
    void *user;
};

std::mutex g_mu;
std::vector<Seen> g_seen;
std::vector<std::string> g_order;   // "online" and "plate", in call order

void Record(const qvparkLinkEvent *e, void *user)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_seen.push_back({e->size, e->event, e->reason, e->camera, e->address,
                      e->version, Server_OnReceiveThread(),
                      Ipinfo_Mutex_HeldByMe(), std::this_thread::get_id(), user});
    if (e->event == QV_EVENT_ONLINE)
        g_order.push_back("online");
}

std::vector<Seen> Events()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_seen;
}

// Waits for an event of that kind for camera; returns it.
bool WaitEvent(int event, const std::string &camera, Seen *out,
               int timeoutMs = 5000)
{
    return WaitUntil([&] {
        for (const Seen &s : Events())
            if (s.event == event && s.camera == camera) {
                *out = s;
                return true;
            }
        return false;
    }, timeoutMs);
}

int CountEvents(const std::string &camera)
{
    int n = 0;
    for (const Seen &s : Events())
        n += s.camera == camera;
    return n;
}

class LinkEventTest : public PlateTest {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_seen.clear();
            g_order.clear();
        }
        PlateTest::SetUp();
        qvparkSetLinkEventCallback(Record, &userTag);
    }
    int userTag = 0;
};

TEST_F(LinkEventTest, OnlineThenClosedWithVersionLogAndThreadRules)
{
    Camera cam("127.0.0.2");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake("HWE.CN.VE.A.1.0"));
    Seen on;
    ASSERT_TRUE(WaitEvent(QV_EVENT_ONLINE, "127.0.0.2", &on));
    EXPECT_EQ(static_cast<int>(sizeof(qvparkLinkEvent)), on.size);
    EXPECT_EQ(QV_REASON_HANDSHAKE, on.reason);
    EXPECT_EQ("127.0.0.2", on.address);
    EXPECT_EQ("HWE.CN.VE.A.1.0", on.version);
    EXPECT_TRUE(on.onReceiveThread);
    EXPECT_FALSE(on.lockHeld);
    EXPECT_EQ(&userTag, on.user);

    cam.Close();
    Seen off;
    ASSERT_TRUE(WaitEvent(QV_EVENT_OFFLINE, "127.0.0.2", &off));
    EXPECT_EQ(QV_REASON_CLOSED, off.reason);
    EXPECT_EQ("HWE.CN.VE.A.1.0", off.version);
    EXPECT_TRUE(off.onReceiveThread);
    EXPECT_FALSE(off.lockHeld);
    EXPECT_EQ(2, CountEvents("127.0.0.2"));
    EXPECT_TRUE(WaitLog("[INFO](Server): 127.0.0.2链路事件:上线,原因:handshake(0),"
                        "地址:127.0.0.2,版本:HWE.CN.VE.A.1.0\n"));
    EXPECT_TRUE(WaitLog("127.0.0.2链路事件:下线,原因:closed(1)"));
}

// A camera dropped for silence gets its console line like a disconnect.
TEST_F(LinkEventTest, SilentCameraIsReportedAndPrinted)
{
    Camera cam("127.0.0.3");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());
    ASSERT_TRUE(WaitOnline("127.0.0.3"));
    Seen off;
    std::string out;
    {
        StdoutCapture capture;
        ASSERT_EQ(0, Server_TestAgeCamera("127.0.0.3", 61000));
        ASSERT_TRUE(WaitEvent(QV_EVENT_OFFLINE, "127.0.0.3", &off));
        out = capture.Text();
    }
    EXPECT_EQ(QV_REASON_SILENT, off.reason);
    EXPECT_NE(std::string::npos, out.find("127.0.0.3 disconnect in ")) << out;
    EXPECT_EQ(1, LogCount("127.0.0.3超时30s\n"));
    EXPECT_EQ(0, LogCount("127.0.0.3断开\n"));
}

TEST_F(LinkEventTest, RefusedConnectionsAreReportedAndLogged)
{
    // Duplicate address while the first link is up.
    Camera first("127.0.0.4");
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(first.Handshake());
    ASSERT_TRUE(WaitOnline("127.0.0.4"));
    Camera again("127.0.0.4");
    ASSERT_TRUE(again.Connect(port));
    Seen dup;
    ASSERT_TRUE(WaitEvent(QV_EVENT_REFUSED, "127.0.0.4", &dup));
    EXPECT_EQ(QV_REASON_DUPLICATE, dup.reason);
    EXPECT_TRUE(dup.onReceiveThread);
    EXPECT_TRUE(WaitLog("[WARN](Server): 127.0.0.4链路事件:被拒绝,原因:duplicate(6)"));

    // Too old a firmware.
    Camera old("127.0.0.5");
    ASSERT_TRUE(old.Connect(port));
    ASSERT_TRUE(old.Handshake("HWA.CN.UE.B.1.5"));
    Seen ver;
    ASSERT_TRUE(WaitEvent(QV_EVENT_REFUSED, "127.0.0.5", &ver));
    EXPECT_EQ(QV_REASON_VERSION, ver.reason);
    EXPECT_EQ("HWA.CN.UE.B.1.5", ver.version);
    old.Close();   // its removal adds nothing

    // Closed before its handshake.
    Camera quitter("127.0.0.6");
    ASSERT_TRUE(quitter.Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return RecordLinkState("127.0.0.6") >= 0; }));
    quitter.Close();
    Seen gone;
    ASSERT_TRUE(WaitEvent(QV_EVENT_REFUSED, "127.0.0.6", &gone));
    EXPECT_EQ(QV_REASON_CLOSED, gone.reason);

    ASSERT_TRUE(WaitUntil([&] { return RecordLinkState("127.0.0.5") < 0; }));
    EXPECT_EQ(1, CountEvents("127.0.0.5"));
    EXPECT_EQ(1, CountEvents("127.0.0.6"));
    EXPECT_EQ(2, CountEvents("127.0.0.4"));   // online + refused duplicate
}

TEST_F(LinkEventTest, NamingByIdCarriesTheDeviceId)
{
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    Camera a("127.0.0.7"), b("127.0.0.8");
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(a.Handshake("HWE.CN.VE.A.1.0", "CAM01"));
    Seen on;
    ASSERT_TRUE(WaitEvent(QV_EVENT_ONLINE, "CAM01", &on));
    EXPECT_EQ("127.0.0.7", on.address);
    ASSERT_TRUE(b.Connect(port));
    b.Handshake("HWE.CN.VE.A.1.0", "CAM01", 300);   // refused: no D reply
    Seen dup;
    ASSERT_TRUE(WaitEvent(QV_EVENT_REFUSED, "127.0.0.8", &dup));
    EXPECT_EQ(QV_REASON_DUPLICATE, dup.reason);
    EXPECT_EQ("127.0.0.8", dup.address);
    // The first keeps its name and its link: a command still reaches it.
    EXPECT_EQ(std::vector<std::string>{"CAM01"}, OnlineNames());
    ASSERT_EQ(0, qvparkOpen(const_cast<char *>("CAM01")));
    EXPECT_TRUE(a.WaitForCommand(0x52).has_value());
    EXPECT_EQ(1, CountEvents("CAM01"));
}

// A camera that stops reading: commands fail, it goes offline for that.
TEST_F(LinkEventTest, SendFailureIsTheOfflineReasonAndCounted)
{
    Camera cam("127.0.0.14");
    cam.SetReceiveBuffer(4096);
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());
    Seen on;
    ASSERT_TRUE(WaitEvent(QV_EVENT_ONLINE, "127.0.0.14", &on));
    cam.SetReading(false);
    const std::string text(1000, 'a');
    int result = 0, sends = 0;
    while (sends < 100000 && result == 0) {
        result = qvBroadcastContent(const_cast<char *>("127.0.0.14"), 0,
                                    const_cast<char *>(text.c_str()));
        ++sends;
    }
    ASSERT_EQ(QV_ERR_SEND, result);
    // Until the receive loop removes it, the broken link refuses at once;
    // the refusal is counted as failed, the queued frames as sent.
    int again = qvBroadcastContent(const_cast<char *>("127.0.0.14"), 0,
                                   const_cast<char *>(text.c_str()));
    qvparkCameraStats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    if (qvparkGetCameraStats("127.0.0.14", &s) == 0 && again == QV_ERR_SEND) {
        EXPECT_EQ(1u, s.commandsFailed);
        EXPECT_EQ(static_cast<unsigned int>(sends), s.commandsSent);
    }
    Seen off;
    ASSERT_TRUE(WaitEvent(QV_EVENT_OFFLINE, "127.0.0.14", &off, 10000));
    EXPECT_EQ(QV_REASON_SEND_FAILED, off.reason);
    cam.SetReading(true);
}

// At stop, the offline events come on the thread of SocketClose before it
// returns.
TEST_F(LinkEventTest, ServerStopReportsOnTheClosingThread)
{
    Camera cam("127.0.0.9");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());
    Seen on;
    ASSERT_TRUE(WaitEvent(QV_EVENT_ONLINE, "127.0.0.9", &on));
    ASSERT_EQ(0, SocketClose());
    serverRunning = false;
    Seen off;
    ASSERT_TRUE(WaitEvent(QV_EVENT_OFFLINE, "127.0.0.9", &off, 0));
    EXPECT_EQ(QV_REASON_SERVER_STOPPED, off.reason);
    EXPECT_EQ(std::this_thread::get_id(), off.thread);
    EXPECT_FALSE(off.lockHeld);
}

// V and a whole picture in one write: the online event still comes first.
TEST_F(LinkEventTest, OnlineEventPrecedesTheFirstPlate)
{
    PlateRecorder::SetHook([](const PlateCall &) {
        std::lock_guard<std::mutex> g(g_mu);
        g_order.push_back("plate");
    });
    Camera cam("127.0.0.10");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Send(camsim::kC, {0, 0, 0, 0}, 1));
    ASSERT_TRUE(cam.WaitFor([](const Frame &f) {
        return f.command == camsim::kV && f.payload.empty(); }));

    const Bytes picture = camsim::BuildPicture(camsim::MinPictureSize(nullptr), nullptr);
    ASSERT_LE(picture.size(), camsim::kPieceSize);
    camsim::PlateHeader h;
    h.plate = "A12345";
    h.imageSize = static_cast<uint32_t>(picture.size());
    Frame v, head, piece;
    v.command = camsim::kV;
    v.timeStamp = 2;
    v.payload = {0, 0};
    for (char c : std::string("HWE.CN.VE.A.1.0"))
        v.payload.push_back(static_cast<uint8_t>(c));
    head.command = piece.command = camsim::kJ;
    head.timeStamp = piece.timeStamp = 77;
    head.packetCount = piece.packetCount = 2;
    head.payload = camsim::LongHeader(h);
    piece.packetIndex = 1;
    piece.payload = camsim::PiecePayload(picture, 2, 1);
    Bytes all;
    for (const Frame *f : {&v, &head, &piece}) {
        Bytes w = camsim::EncodeFrame(*f);
        all.insert(all.end(), w.begin(), w.end());
    }
    ASSERT_TRUE(cam.SendRaw(all));
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ((std::vector<std::string>{"online", "plate"}), g_order);
}

void Second(const qvparkLinkEvent *e, void *user)
{
    Record(e, user);
}

void SwitchOver(const qvparkLinkEvent *e, void *user)
{
    Record(e, user);
    static int tag2;
    EXPECT_EQ(0, qvparkSetLinkEventCallback(Second, &tag2));
}

TEST_F(LinkEventTest, RegisteringFromACallbackTakesEffectForTheNextEvent)
{
    ASSERT_EQ(0, qvparkSetLinkEventCallback(SwitchOver, nullptr));
    Camera cam("127.0.0.11");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());
    Seen on, off;
    ASSERT_TRUE(WaitEvent(QV_EVENT_ONLINE, "127.0.0.11", &on));
    EXPECT_EQ(nullptr, on.user);
    cam.Close();
    ASSERT_TRUE(WaitEvent(QV_EVENT_OFFLINE, "127.0.0.11", &off));
    EXPECT_NE(nullptr, off.user);

    // Off: later events are only logged.
    ASSERT_EQ(0, qvparkSetLinkEventCallback(nullptr, nullptr));
    Camera next("127.0.0.12");
    ASSERT_TRUE(next.Connect(port));
    ASSERT_TRUE(next.Handshake());
    ASSERT_TRUE(WaitLog("127.0.0.12链路事件:上线"));
    EXPECT_EQ(0, CountEvents("127.0.0.12"));
}

// ---- fork ---------------------------------------------------------------------

// Holds the receive thread inside the first online event until released, so
// that events posted meanwhile stay queued.
std::mutex g_gateMu;
std::condition_variable g_gateCv;
bool g_gateHeld = false, g_gateOpen = false;
std::atomic<int> g_calls{0};

void Gated(const qvparkLinkEvent *e, void *user)
{
    ++g_calls;
    Record(e, user);
    if (e->event != QV_EVENT_ONLINE)
        return;
    std::unique_lock<std::mutex> lock(g_gateMu);
    g_gateHeld = true;
    g_gateCv.notify_all();
    g_gateCv.wait(lock, [] { return g_gateOpen; });
}

#if defined(__SANITIZE_THREAD__)
static const bool kChildMayStartThreads = false;
#else
static const bool kChildMayStartThreads = true;
#endif

// A child made by fork() while the parent holds queued events: it neither
// delivers them nor sees the parent's, whether it calls nothing or stops
// its copy of the server; the parent's links and events go on.
TEST_F(LinkEventTest, ForkedChildLeavesTheParentsEventsAlone)
{
    {
        std::lock_guard<std::mutex> lock(g_gateMu);
        g_gateHeld = g_gateOpen = false;
    }
    g_calls = 0;
    ASSERT_EQ(0, qvparkSetLinkEventCallback(Gated, &userTag));
    Camera cam("127.0.0.15");
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());
    {
        std::unique_lock<std::mutex> lock(g_gateMu);
        ASSERT_TRUE(g_gateCv.wait_for(lock, std::chrono::seconds(5), [] { return g_gateHeld; }));
    }
    // Refused by the acceptor while the receive thread waits: queued.  (A
    // connection still in its handshake is refused a second one at once;
    // an online camera would first be asked for proof of life.)
    Camera holder("127.0.0.16");
    ASSERT_TRUE(holder.Connect(port));
    ASSERT_TRUE(WaitUntil([] { return RecordLinkState("127.0.0.16") == QV_LINK_CONNECTED; }));
    Camera dup("127.0.0.16");
    ASSERT_TRUE(dup.Connect(port));
    EXPECT_TRUE(dup.WaitClosed());
    ASSERT_EQ(1, g_calls.load());

    for (int own = 0; own < 2; ++own) {
        SCOPED_TRACE(own ? "child runs its own server" : "child calls nothing");
        const int childPort = own ? FreeTcpPort() : 0;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Exit code: callbacks seen in the child, +100 if a call failed.
            g_calls = 0;
            int rc = 0;
            if (own) {
                rc |= SocketClose();
                // ThreadSanitizer cannot start threads after a fork of a
                // process with threads; the child's stop is still checked.
                if (kChildMayStartThreads)
                    rc |= SocketInit(childPort);
            }
            usleep(300 * 1000);
            if (own)
                rc |= SocketClose();   // delivers what is queued, if anything
            _exit((g_calls.load() > 50 ? 50 : g_calls.load()) + (rc != 0 ? 100 : 0));
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }

    {
        std::lock_guard<std::mutex> lock(g_gateMu);
        g_gateOpen = true;
        g_gateCv.notify_all();
    }
    // The queued refusal reaches the parent, its camera is still served,
    // and later events come too.
    Seen refused, off;
    ASSERT_TRUE(WaitEvent(QV_EVENT_REFUSED, "127.0.0.16", &refused));
    EXPECT_EQ(QV_REASON_DUPLICATE, refused.reason);
    ASSERT_EQ(0, qvparkOpen(const_cast<char *>("127.0.0.15")));
    EXPECT_TRUE(cam.WaitForCommand(0x52).has_value());
    cam.Close();
    ASSERT_TRUE(WaitEvent(QV_EVENT_OFFLINE, "127.0.0.15", &off));
    EXPECT_EQ(QV_REASON_CLOSED, off.reason);
    EXPECT_EQ(3, g_calls.load());
}

// ---- statistics ---------------------------------------------------------------

TEST_F(LinkEventTest, CameraStatisticsCountTheTraffic)
{
    time_t t0 = time(nullptr);
    auto cam = Online("127.0.0.13");
    ASSERT_TRUE(cam);

    qvparkCameraStats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    ASSERT_EQ(0, qvparkGetCameraStats("127.0.0.13", &s));
    EXPECT_EQ(sizeof s, s.size);
    EXPECT_EQ(QV_LINK_ONLINE, s.linkState);
    EXPECT_STREQ("127.0.0.13", s.address);
    EXPECT_STREQ("HWE.CN.VE.A.1.0", s.version);
    EXPECT_GE(s.onlineSince, static_cast<unsigned int>(t0));
    EXPECT_LE(s.onlineSince, static_cast<unsigned int>(time(nullptr)));
    EXPECT_EQ(2u, s.framesIn);   // C and V
    EXPECT_EQ(0u, s.platesDelivered);
    EXPECT_LT(s.lastRxAgeMs, 3000u);
    const unsigned long long in0 = s.bytesIn, out0 = s.bytesOut;
    EXPECT_GT(in0, 0u);
    EXPECT_GT(out0, 0u);

    // A picture with two pieces lost once, a bad frame, a command.
    const Bytes picture = camsim::BuildPicture(5000, nullptr);
    camsim::PlateHeader h;
    h.plate = "A12345";
    h.imageSize = 5000;
    camsim::TransferPlan plan;
    plan.lost = {{1, 3}};
    ASSERT_TRUE(camsim::SendPicture(*cam, 500, camsim::LongHeader(h), picture, plan).completed);
    ASSERT_TRUE(PlateRecorder::WaitCalls(1));
    Bytes bad = camsim::EncodeFrame(Frame{});
    bad[bad.size() - 2] ^= 0x01;   // checksum byte
    ASSERT_TRUE(cam->SendRaw(bad));
    ASSERT_EQ(0, qvparkOpen(const_cast<char *>("127.0.0.13")));
    ASSERT_TRUE(cam->WaitForCommand(0x52));

    ASSERT_TRUE(WaitUntil([&] {
        qvparkGetCameraStats("127.0.0.13", &s);
        return s.badFrames == 1;
    }));
    EXPECT_EQ(1u, s.platesDelivered);
    EXPECT_EQ(2u, s.piecesRerequested);
    EXPECT_EQ(1u, s.commandsSent);
    EXPECT_EQ(0u, s.commandsFailed);
    EXPECT_GT(s.bytesIn, in0 + 5000);
    EXPECT_GT(s.bytesOut, out0);
    // C, V; the header, pieces 2, 4, 5, then 1, 3 and the last piece again.
    EXPECT_EQ(2u + 7u, s.framesIn);
    EXPECT_EQ(QV_WL_NONE, s.whiteListState);

    // A caller that knows a shorter structure gets only that much.
    unsigned char raw[sizeof s + 8];
    memset(raw, 0xAA, sizeof raw);
    unsigned int small = 12;
    memcpy(raw, &small, sizeof small);
    ASSERT_EQ(0, qvparkGetCameraStats("127.0.0.13", reinterpret_cast<qvparkCameraStats *>(raw)));
    unsigned int written;
    memcpy(&written, raw, sizeof written);
    EXPECT_EQ(12u, written);
    int state;
    memcpy(&state, raw + 4, sizeof state);
    EXPECT_EQ(QV_LINK_ONLINE, state);
    for (size_t k = 12; k < sizeof raw; ++k)
        ASSERT_EQ(0xAA, raw[k]) << k;

    struct { const char *camera; unsigned int size; bool nullStats; int want; } cases[] = {
        {nullptr, sizeof s, false, -1},
        {"127.0.0.13", sizeof s, true, -1},
        {"127.0.0.13", 4, false, -1},
        {"127.0.0.99", sizeof s, false, -2},
        {"", sizeof s, false, -2},
    };
    for (const auto &c : cases) {
        qvparkCameraStats t;
        memset(&t, 0, sizeof t);
        t.size = c.size;
        EXPECT_EQ(c.want, qvparkGetCameraStats(c.camera, c.nullStats ? nullptr : &t))
            << (c.camera ? c.camera : "(null)") << " " << c.size;
    }
}

}  // namespace
