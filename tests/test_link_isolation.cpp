// Isolation: a camera that stops reading, a console nobody reads and a slow
// callback hold up no other camera and no command to another camera; a
// command whose frame did not leave says so.
#include "camsim.h"
#include "picture.h"
#include "server_fixture.h"
#include "testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using camsim::Camera;
using camsim::Frame;

namespace {

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Isolation : public ServerTest {
protected:
    bool Online(Camera &cam, const std::string &ip, int rcvBuf = 0)
    {
        if (rcvBuf > 0)
            cam.SetReceiveBuffer(rcvBuf);
        return cam.Connect(port) && cam.Handshake() && WaitOnline(ip);
    }
};

char *Name(const char *text) { return const_cast<char *>(text); }

// The camera that stops reading is written to from one application thread;
// another thread's commands to a healthy camera and the healthy camera's
// own requests go on at their usual pace, and the stuck camera's command
// fails with QV_ERR_SEND within the send time-out.
TEST_F(Isolation, CameraThatStopsReadingHoldsUpNoOtherCamera)
{
    Camera stuck("127.0.0.2"), healthy("127.0.0.3");
    ASSERT_TRUE(Online(stuck, "127.0.0.2", 2048));
    ASSERT_TRUE(Online(healthy, "127.0.0.3"));
    stuck.SetReading(false);

    std::string text = "stuck:" + std::string(900, 'x') + ";";
    std::atomic<bool> done{false};
    std::atomic<int> lastResult{0};
    std::atomic<long long> slowestFailing{0};
    std::atomic<int> calls{0};
    std::thread writer([&] {
        std::vector<char> content(text.begin(), text.end());
        content.push_back('\0');
        for (int k = 0; k < 5000; ++k) {
            long long t0 = NowMs();
            int r = qvparkLedShow_ZF1(Name("127.0.0.2"), content.data());
            long long took = NowMs() - t0;
            ++calls;
            lastResult = r;
            if (r != 0) {
                slowestFailing = took;
                break;
            }
        }
        done = true;
    });

    long long slowestOpen = 0, slowestAnswer = 0;
    int opens = 0;
    uint32_t serial = 9000;
    while (!done) {
        long long t0 = NowMs();
        EXPECT_EQ(0, qvparkOpen(Name("127.0.0.3")));
        slowestOpen = std::max(slowestOpen, NowMs() - t0);
        ++opens;
        uint32_t want = ++serial;
        t0 = NowMs();
        ASSERT_TRUE(healthy.Send(camsim::kF, {}, want));
        EXPECT_TRUE(healthy.WaitFor([want](const Frame &f) { return f.timeStamp == want; },
                                    5000)
                        .has_value());
        slowestAnswer = std::max(slowestAnswer, NowMs() - t0);
    }
    writer.join();

    // A blocked send used to hold the table lock for the whole send
    // time-out (2 s): these bounds are far below it and far above a pass.
    EXPECT_GT(opens, 0);
    EXPECT_LT(slowestOpen, 1000) << "qvparkOpen waited for the stuck camera";
    EXPECT_LT(slowestAnswer, 1000) << "the receive loop waited for the stuck camera";
    // The stuck camera's command told the truth, within the time-out.
    EXPECT_EQ(QV_ERR_SEND, lastResult.load()) << "after " << calls << " calls";
    EXPECT_LT(slowestFailing.load(), QV_SEND_TIMEOUT_MS + 1500);
    EXPECT_TRUE(WaitLog("127.0.0.2调用qvparkLedShow_ZF1 返回值 -10：发送失败\n"));
    EXPECT_TRUE(WaitOffline("127.0.0.2"));
    // Nothing later to it is reported as sent.
    int after = qvparkOpen(Name("127.0.0.2"));
    EXPECT_TRUE(after == -2 || after == QV_ERR_SEND) << after;
    EXPECT_EQ(0, LogCount("127.0.0.2调用qvparkOpen(R:52)成功"));
    EXPECT_EQ(0, qvparkOpen(Name("127.0.0.3")));
}

// Frames of several threads to one camera never interleave, whether they
// are written at once or queued behind each other.
TEST_F(Isolation, QueuedFramesOfManyThreadsStayWhole)
{
    Camera cam("127.0.0.4");
    ASSERT_TRUE(Online(cam, "127.0.0.4", 4096));
    cam.SetReading(false);   // let the socket fill, so frames queue
    std::vector<std::thread> threads;
    std::atomic<int> sent{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 10; ++k) {
                std::string text = "t" + std::to_string(t) + "k" + std::to_string(k) +
                                   ":" + std::string(300, static_cast<char>('a' + t)) + ";";
                std::vector<char> content(text.begin(), text.end());
                content.push_back('\0');
                if (qvparkLedShow_ZF1(Name("127.0.0.4"), content.data()) == 0)
                    ++sent;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cam.SetReading(true);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(40, sent.load());
    EXPECT_TRUE(WaitUntil([&] {
        int z = 0;
        for (const Frame &f : cam.Received())
            z += f.command == camsim::kZ;
        return z >= 40;
    }, 5000));
    EXPECT_EQ(0, cam.BadFrames());
}

// A callback that takes longer than the idle limit: a camera whose bytes
// wait unread meanwhile is not silent.
TEST_F(Isolation, SlowCallbackGetsNoLiveCameraDropped)
{
    static std::mutex mu;
    static std::condition_variable cv;
    static bool inCallback = false, release = false;
    inCallback = release = false;
    ASSERT_EQ(0, InitQVQueryDeviceStateCallbackFun(
                     [](char *, unsigned char *, unsigned char *) {
                         std::unique_lock<std::mutex> lock(mu);
                         inCallback = true;
                         cv.notify_all();
                         cv.wait_for(lock, std::chrono::seconds(10), [] { return release; });
                     }));
    Camera reporter("127.0.0.5"), live("127.0.0.6");
    ASSERT_TRUE(Online(reporter, "127.0.0.5"));
    ASSERT_TRUE(Online(live, "127.0.0.6"));

    // A state report: the callback runs and holds the receive loop.
    ASSERT_TRUE(reporter.Send(camsim::kY, {0x00, 0x0A, 0x00, 0x04, 0x02, 0x00, 0x01}));
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [] { return inCallback; }));
    }
    // The live camera keeps sending, and the clock says it has been quiet
    // for longer than the limit (a 60 s callback, without the wait).
    ASSERT_TRUE(live.Send(camsim::kF, {}, 4242));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, Server_TestAgeCamera("127.0.0.6", (QV_IDLE_LIMIT_S + 5) * 1000LL));
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
        cv.notify_all();
    }
    // Its waiting frame is read and answered; it is not dropped.
    EXPECT_TRUE(live.WaitFor([](const Frame &f) { return f.timeStamp == 4242; }, 5000)
                    .has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, LogCount("127.0.0.6超时30s"));
    EXPECT_EQ(QV_LINK_ONLINE, RecordLinkState("127.0.0.6"));
    EXPECT_FALSE(live.IsClosed());
}

// A plate callback that runs longer than the idle limit (a 62 s callback
// against the 60 s limit, scaled down through the test seam): the camera
// that sent the picture and then waited for the loop, and a camera that
// was quiet all along, are not silent for the time the loop could not
// listen, so neither is dropped when the callback returns.
std::atomic<bool> g_longCallbackDone{false};

void LongPlateCallback(char *, unsigned char *, int, char *, int, char *, int, char *,
                       int, int, int, int, int)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    g_longCallbackDone = true;
}

TEST_F(Isolation, TimeTheLoopWasAwayIsNoCamerasSilence)
{
    g_longCallbackDone = false;
    ASSERT_EQ(0, InitQVRecvImageCallbackFun(LongPlateCallback));
    Camera sender("127.0.0.40"), quiet("127.0.0.41");
    ASSERT_TRUE(Online(sender, "127.0.0.40"));
    ASSERT_TRUE(Online(quiet, "127.0.0.41"));
    // The limit is now shorter than the callback, by as much as 62 s
    // exceeds 60 s and more.
    Server_TestSetIdleLimit(2000);
    ASSERT_TRUE(quiet.Send(camsim::kF, {}, 4300));
    ASSERT_TRUE(quiet.WaitFor([](const Frame &f) { return f.timeStamp == 4300; }).has_value());
    const camsim::TailValues tail;
    const std::vector<uint8_t> picture = camsim::BuildPicture(1500, &tail);
    camsim::PlateHeader h;
    h.plate = "LONG1";
    h.imageSize = 1500;
    ASSERT_TRUE(camsim::SendHeader(sender, 4301, 3, camsim::LongHeader(h)));
    ASSERT_TRUE(camsim::WaitAnswer(sender, 4301, 0));
    ASSERT_TRUE(camsim::SendPiece(sender, 4301, 3, 1, picture));
    ASSERT_TRUE(camsim::SendPiece(sender, 4301, 3, 2, picture));
    // Both wait, sending nothing, until the callback has returned.
    ASSERT_TRUE(WaitUntil([] { return g_longCallbackDone.load(); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(sender.Send(camsim::kF, {}, 4302));
    EXPECT_TRUE(quiet.Send(camsim::kF, {}, 4303));
    EXPECT_TRUE(sender.WaitFor([](const Frame &f) { return f.timeStamp == 4302; }).has_value());
    EXPECT_TRUE(quiet.WaitFor([](const Frame &f) { return f.timeStamp == 4303; }).has_value());
    Server_TestSetIdleLimit(0);
    EXPECT_EQ(0, LogCount("超时30s"));
    EXPECT_FALSE(sender.IsClosed());
    EXPECT_FALSE(quiet.IsClosed());
}

// ---- standard output that nobody reads ------------------------------------

// Reads everything from fd until it ends.
std::string ReadAll(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Runs in a child whose standard output is a pipe that is not read until
// the child says so on `ready`.  Exit code: bits of what went wrong.
int FullStdoutChild(int port, const std::string &logDir, int ready)
{
    int code = 0;
    std::string dir = logDir;
    qvparkEnableSaveLog(1, 6, 7, &dir[0]);
    if (SocketInit(port) != 0)
        return 1;
    Camera noisy("127.0.0.7"), other("127.0.0.8");
    if (!noisy.Connect(port) || !noisy.Handshake())
        code |= 2;
    // Unknown frames: a console line each, far more than the pipe holds.
    for (int k = 0; k < 4000; ++k)
        noisy.Send(0x48, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long long t0 = NowMs();
    if (qvparkOpen(Name("127.0.0.7")) != 0)
        code |= 4;
    if (!other.Connect(port) || !other.Handshake(
                                    "HWE.CN.VE.A.1.0", "", 3000))
        code |= 8;
    if (!noisy.Send(camsim::kF, {}, 777) ||
        !noisy.WaitFor([](const Frame &f) { return f.timeStamp == 777; }, 3000))
        code |= 16;
    if (NowMs() - t0 > 3000)
        code |= 32;

    // Output drains again: lines printed from now on arrive, in order.
    char c = 1;
    (void)!write(ready, &c, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int k = 0; k < 20; ++k)
        noisy.Send(static_cast<uint8_t>('a' + k), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    t0 = NowMs();
    SocketClose();
    if (NowMs() - t0 > 3000)
        code |= 64;
    return code;
}

TEST(ConsoleIsolation, StandardOutputNobodyReadsBlocksNothing)
{
    ResetLibraryState();
    std::string logDir = MakeTempDir("console");
    int port = FreeTcpPort();
    int out[2], ready[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        close(ready[0]);
        _exit(FullStdoutChild(port, logDir, ready[1]));
    }
    close(out[1]);
    close(ready[1]);
    // Wait for the child's word (or its end), reading nothing meanwhile.
    struct pollfd p = {ready[0], POLLIN, 0};
    bool said = poll(&p, 1, 15000) > 0;
    std::string printed = ReadAll(out[0]);   // drains until the child ends
    int status = -1;
    if (!said)
        kill(child, SIGKILL);
    waitpid(child, &status, 0);
    close(out[0]);
    close(ready[0]);
    ASSERT_TRUE(said) << "the child hung with a full standard output";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2 handshake, 4 open, 8 second camera, "
                                         "16 answer, 32 slow, 64 close";
    // The lines after the stall came, in order; the dropped ones are counted.
    size_t pos = 0;
    for (int k = 0; k < 20; ++k) {
        std::string line = std::string("127.0.0.7 : other command:") +
                           static_cast<char>('a' + k) + "\n";
        size_t at = printed.find(line, pos);
        EXPECT_NE(std::string::npos, at) << line;
        if (at != std::string::npos)
            pos = at;
    }
    EXPECT_EQ(0u, printed.find("127.0.0.7 connected in"));
    std::vector<std::string> drops = LogLinesContaining(logDir, "console: ");
    ASSERT_FALSE(drops.empty());
    EXPECT_NE(std::string::npos, drops[0].find(" lines dropped, standard output did not drain"));
    std::string cmd = "rm -rf '" + logDir + "'";
    (void)!system(cmd.c_str());
}

}  // namespace

namespace {

// SocketClose from an application thread while a callback runs and keeps
// calling the library: both end.
TEST_F(Isolation, StopWhileACallbackCallsTheLibrary)
{
    static std::atomic<bool> started{false}, finished{false};
    static std::atomic<int> calls{0};
    started = finished = false;
    calls = 0;
    ASSERT_EQ(0, InitQVQueryDeviceStateCallbackFun(
                     [](char *name, unsigned char *, unsigned char *) {
                         started = true;
                         long long until = NowMs() + 500;
                         while (NowMs() < until) {
                             qvparkOpen(name);
                             char a[16];
                             char *names[1] = {a};
                             getQVCAMinfo(names, 1);
                             ++calls;
                         }
                         finished = true;
                     }));
    Camera cam("127.0.0.9");
    ASSERT_TRUE(Online(cam, "127.0.0.9"));
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0A, 0x00, 0x04, 0x02, 0x00, 0x01}));
    ASSERT_TRUE(WaitUntil([] { return started.load(); }));
    std::atomic<int> closed{1};
    std::thread stopper([&] { closed = SocketClose(); });
    bool ended = WaitUntil([&] { return closed.load() == 0; }, 5000);
    if (!ended) {
        ADD_FAILURE() << "SocketClose and the callback wait for each other";
        fflush(stdout);
        _exit(1);
    }
    stopper.join();
    serverRunning = false;
    EXPECT_TRUE(finished.load());
    EXPECT_GT(calls.load(), 0);
}

}  // namespace

namespace {

// Fills the library's end of a fake camera's connection until it takes no
// more: the camera has stopped reading.
void FillSocket(int fd)
{
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<char> junk(4096, 0x00);
    while (send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

// A walk over every camera waits for the ones that do not read together:
// three stuck cameras cost one send time-out, not three, and the cameras
// that read get their frame at once.
TEST(IsolationWalk, CaptureAllWaitsForStuckCamerasTogether)
{
    ResetLibraryState();
    ASSERT_EQ(0, InitQVRecvImageCallbackFun(
                     [](char *, unsigned char *, int, char *, int, char *, int, char *,
                        int, int, int, int, int) {}));
    FakeCamera stuck1("10.0.0.1"), healthy("10.0.0.2"), stuck2("10.0.0.3"),
        stuck3("10.0.0.4");
    for (FakeCamera *c : {&stuck1, &stuck2, &stuck3})
        FillSocket(c->libraryFd());

    long long t0 = NowMs();
    EXPECT_EQ(QV_ERR_SEND, CaptureImage(const_cast<char *>("ALL")));
    long long took = NowMs() - t0;
    EXPECT_GE(took, QV_SEND_TIMEOUT_MS - 100);       // it did wait for them
    EXPECT_LT(took, 2 * QV_SEND_TIMEOUT_MS + 500);   // once, not three times
    std::vector<unsigned char> got = healthy.ReadSent(300);
    ASSERT_FALSE(got.empty());
    Frame f;
    ASSERT_TRUE(camsim::DecodeFrame(got.data(), got.size(), &f));
    EXPECT_EQ(camsim::kG, f.command);
    // The stuck ones are given up: later commands fail at once.
    t0 = NowMs();
    EXPECT_EQ(QV_ERR_SEND, qvparkOpen(const_cast<char *>("10.0.0.1")));
    EXPECT_LT(NowMs() - t0, 500);
    EXPECT_EQ(0, qvparkOpen(const_cast<char *>("10.0.0.2")));
    ResetLibraryState();
}

}  // namespace
