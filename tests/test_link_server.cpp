// Server start and stop, the acceptor's tests, removals and their lines,
// the camera limit and the per-camera idle limit.
#include "camsim.h"
#include "server_fixture.h"
#include "testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

using camsim::Camera;
using camsim::Frame;
using Bytes = std::vector<uint8_t>;

namespace {

// Counts the entries that do not start with a dot, or gives 0 if the directory cannot be opened.
// For /proc/self/fd the count includes the descriptor opendir itself uses; that adds one to each
// count, so a before and after comparison still holds.
int CountDir(const char *path)
{
    int n = 0;
    if (DIR *d = opendir(path)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

int ThreadCount() { return CountDir("/proc/self/task"); }

// Compares whole records byte by byte, padding included, and covers every slot up to
// QV_MAX_CAMERAS, not just those in use. A pointer or counter left behind in an unused slot
// therefore shows up too.
bool SlotsAllZero()
{
    static const _IPCAMInfo zero = {};
    bool ok = true;
    Ipinfo_Mutex_lock();
    for (int i = 0; i < QV_MAX_CAMERAS; ++i)
        ok = ok && memcmp(&g_ipInfo[i], &zero, sizeof zero) == 0;
    Ipinfo_Mutex_unlock();
    return ok;
}

// Copies the text while the lock is held, because removals move records between slots and a
// pointer into the table could soon show another camera.
std::string SlotIp(int i)
{
    Ipinfo_Mutex_lock();
    std::string ip = g_ipInfo[i].ipAddress;
    Ipinfo_Mutex_unlock();
    return ip;
}

std::string Ip(int n) { return "127.0.0." + std::to_string(n); }

int OnlineCount()
{
    std::vector<std::vector<char>> store(QV_MAX_CAMERAS, std::vector<char>(16));
    std::vector<char *> names;
    for (auto &b : store)
        names.push_back(b.data());
    return getQVCAMinfo(names.data(), QV_MAX_CAMERAS);
}

// Lists the addresses in slot order under one hold of the lock, so the list is a single consistent
// state that tests can compare with an expected order.
std::vector<std::string> SlotIps()
{
    std::vector<std::string> out;
    Ipinfo_Mutex_lock();
    for (int i = 0; i < g_cilentNum.load(); ++i)
        out.push_back(g_ipInfo[i].ipAddress);
    Ipinfo_Mutex_unlock();
    return out;
}

// ---- start and stop without the fixture ----------------------------------------

class ServerLife : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetLibraryState();
        logDir = MakeTempDir("link_life");
        // The library call takes a writable char pointer, so the path goes into a buffer of its
        // own with a terminator added by hand.
        std::vector<char> dir(logDir.begin(), logDir.end());
        dir.push_back('\0');
        ASSERT_EQ(2, qvparkEnableSaveLog(1, QV_LOG_TRACE, 7, dir.data()));
    }
    // Also stops a server left running by a test that ended early on a failed assertion. After a
    // test that stopped it already, this second stop does nothing.
    void TearDown() override { SocketClose(); }
    std::string logDir;
};

TEST_F(ServerLife, PortBelowOneClearsTheTableOnly)
{
    int fds[2];
    // A socket pair gives the record a real descriptor without any server running.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    Ipinfo_Mutex_lock();
    ASSERT_EQ(0, Table_Append(fds[0], "10.0.0.1"));
    Ipinfo_Mutex_unlock();
    EXPECT_EQ(-1, SocketInit(0));
    EXPECT_EQ(0, g_cilentNum.load());
    EXPECT_TRUE(SlotsAllZero());
    EXPECT_EQ(-1, SocketInit(-80));
    EXPECT_EQ("", ReadTodayLog(logDir));
    // Nothing was started: a stop has nothing to do, a start works.
    EXPECT_EQ(0, SocketClose());
    int port = FreeTcpPort();
    EXPECT_EQ(0, SocketInit(port));
    EXPECT_EQ(0, SocketClose());
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ServerLife, PortTakenGivesBindError)
{
    int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    // The port in the address is still 0, so the kernel picks a free one, and getsockname below
    // reads which. The listening socket then keeps it occupied while SocketInit tries to bind it.
    ASSERT_EQ(0, bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(other, 1));
    ASSERT_EQ(0, getsockname(other, reinterpret_cast<sockaddr *>(&a), &len));
    int port = ntohs(a.sin_port);
    int fdsBefore = CountDir("/proc/self/fd");

    EXPECT_EQ(-4, SocketInit(port));
    EXPECT_EQ(1u, LogLinesContaining(logDir, "[ERROR](Server): 绑定 错误").size());
    // A second line names the port and the cause.
    EXPECT_EQ(1u, LogLinesContaining(logDir, "[ERROR](Server): bind port " +
                                                 std::to_string(port) +
                                                 ": Address already in use")
                      .size());
    EXPECT_EQ(fdsBefore, CountDir("/proc/self/fd"));   // nothing left open
    close(other);
    // The same port works as soon as the other listener is gone, so the failed start must not
    // leave the library marked as running.
    EXPECT_EQ(0, SocketInit(port));
    EXPECT_EQ(0, SocketClose());
}

TEST_F(ServerLife, PortAboveRangeIsRefused)
{
    // Taken modulo 65536 before: 65536 + p listened on p.
    int port = FreeTcpPort();
    int fdsBefore = CountDir("/proc/self/fd");
    // In 16 bits these become the free port itself, 4464 (70000 - 65536), 0 and 0. The first would
    // start a working server on the wrong port, which is why a connection to that port is tried
    // below.
    for (int bad : {65536 + port, 70000, 65536, 1 << 30}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, SocketInit(bad));
        EXPECT_EQ(fdsBefore, CountDir("/proc/self/fd"));
    }
    Camera cam(Ip(2));
    EXPECT_FALSE(cam.Connect(static_cast<uint16_t>(port), 500));
    EXPECT_EQ(0, SocketClose());
    // The highest port is a port.
    int edge = SocketInit(65535);
    // Another process may hold port 65535, so a bind error is accepted as well. The range check's
    // -1 is not.
    EXPECT_TRUE(edge == 0 || edge == -4) << edge;
    EXPECT_EQ(0, SocketClose());
}

TEST_F(ServerLife, StopEndsEverythingAndRestartsOnTheSamePort)
{
    int threadsBefore = ThreadCount();
    int fdsBefore = CountDir("/proc/self/fd");
    int port = FreeTcpPort();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(0, SocketInit(port));
        // A running server adds exactly two threads to the process. This is counted before any
        // simulated camera exists, so only the library's threads can make the difference.
        EXPECT_EQ(threadsBefore + 2, ThreadCount());
        EXPECT_EQ(QV_ERR_RUNNING, SocketInit(port));
        {
            // The cameras live in an inner block so that their own sockets are gone before the
            // descriptors and threads are counted again below.
            Camera a(Ip(2)), b(Ip(3)), c(Ip(4));
            ASSERT_TRUE(a.Connect(port));
            ASSERT_TRUE(b.Connect(port));
            ASSERT_TRUE(c.Connect(port));
            ASSERT_TRUE(a.Handshake());
            ASSERT_TRUE(b.Handshake());
            ASSERT_TRUE(WaitUntil([] { return g_cilentNum.load() == 3; }));
            // The third camera never shakes hands: it holds a record but is not online. So the
            // table counts 3 while the online list has 2, and its stop writes no disconnect line.
            ASSERT_TRUE(WaitUntil([] { return OnlineCount() == 2; }));

            EXPECT_EQ(0, SocketClose());
            EXPECT_EQ(0, g_cilentNum.load());
            EXPECT_TRUE(SlotsAllZero());
            EXPECT_TRUE(a.WaitClosed());
            EXPECT_TRUE(b.WaitClosed());
            EXPECT_TRUE(c.WaitClosed());
        }
        EXPECT_EQ(threadsBefore, ThreadCount());
        EXPECT_EQ(fdsBefore, CountDir("/proc/self/fd"));
        Camera late(Ip(5));
        EXPECT_FALSE(late.Connect(port, 500));   // nobody listens any more
        EXPECT_EQ(0, SocketClose());             // a second stop does nothing
    }
    // The online cameras were reported as disconnected, the other was not.
    EXPECT_EQ(3u, LogLinesContaining(logDir, "127.0.0.2断开").size());
    EXPECT_EQ(3u, LogLinesContaining(logDir, "127.0.0.3断开").size());
    EXPECT_EQ(0u, LogLinesContaining(logDir, "127.0.0.4断开").size());
}

TEST_F(ServerLife, EnvironmentCheckAndSleep)
{
    EXPECT_EQ(0, EnvironmentCheck());   // level 7 line: not written at 6
    EXPECT_EQ("", ReadTodayLog(logDir));
    std::vector<char> dir(logDir.begin(), logDir.end());
    dir.push_back('\0');
    ASSERT_EQ(2, qvparkEnableSaveLog(1, QV_LOG_ALL, 7, dir.data()));
    EXPECT_EQ(0, EnvironmentCheck());
    EXPECT_EQ(1u, LogLinesContaining(logDir, "[ALL](Server): CPU采用小端模式").size());

    auto start = std::chrono::steady_clock::now();
    // 10,000,000 ns are 10 ms. Only the lower bound is checked, because a loaded machine may wake
    // the thread later.
    EXPECT_EQ(0, MySleep(0, 10000000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
}

// Unfinished pictures and white-list files go with the records at a stop;
// an import under way ends with state 5 through the progress callback,
// called on the stopping thread, where starting or stopping is refused.
struct StopReport {
    std::string name;
    int progress = -1, state = -1;
    int init = 0, close = 0;
    int calls = 0;
};
// Needs no lock or atomics: the callback fills it on the thread that calls SocketClose, which is
// the test's own, and the test reads it after that call returns.
StopReport g_stopReport;

// Tries a start and a stop from inside the callback and only stores what they return; the test
// checks the codes once SocketClose is back.
void OnStopProgress(char *name, int progress, int state)
{
    g_stopReport.name = name;
    g_stopReport.progress = progress;
    g_stopReport.state = state;
    g_stopReport.init = SocketInit(FreeTcpPort());
    g_stopReport.close = SocketClose();
    ++g_stopReport.calls;
}

TEST_F(ServerLife, StopReleasesWhatRecordsHold)
{
    int port = FreeTcpPort();
    ASSERT_EQ(0, SocketInit(port));
    ASSERT_EQ(0, InitQVQueryWhiteListProgressCallbackFun(OnStopProgress));
    Camera a(Ip(2)), b(Ip(3));
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    ASSERT_TRUE(a.Handshake());
    ASSERT_TRUE(b.Handshake());
    // Both records must exist before they are changed by hand below. The first camera is expected
    // in slot 0, since its address is the one the progress callback has to report.
    ASSERT_TRUE(WaitUntil([] { return g_cilentNum.load() == 2; }));
    FILE *file = tmpfile();
    ASSERT_NE(nullptr, file);
    // The number is kept because the library closes the FILE, after which the pointer may not be
    // used. The number can still be asked whether it is open.
    int fileFd = fileno(file);
    Ipinfo_Mutex_lock();
    // Puts the records by hand into the middle of an import and of a picture transfer. The file
    // and the malloc buffer belong to the records from here on, so the test must neither close nor
    // free them; SocketClose does.
    g_ipInfo[0].whiteListState = QV_WL_SENDING;
    g_ipInfo[0].whiteListProgress = 40;
    g_ipInfo[0].whiteListFile = file;
    g_ipInfo[1].imageBuffer = static_cast<unsigned char *>(malloc(4096));
    g_ipInfo[1].imageSize = 4096;
    g_ipInfo[1].imageTransferActive = 1;
    Ipinfo_Mutex_unlock();

    g_stopReport = StopReport();
    EXPECT_EQ(0, SocketClose());
    EXPECT_EQ(1, g_stopReport.calls);
    EXPECT_EQ("127.0.0.2", g_stopReport.name);
    EXPECT_EQ(40, g_stopReport.progress);
    EXPECT_EQ(QV_WL_FAILED, g_stopReport.state);
    EXPECT_EQ(QV_ERR_IN_CALLBACK, g_stopReport.init);
    EXPECT_EQ(QV_ERR_IN_CALLBACK, g_stopReport.close);
    EXPECT_EQ(-1, fcntl(fileFd, F_GETFD));   // the white-list file was closed
    // The picture buffer is freed (a sanitizer build reports it otherwise).
    EXPECT_TRUE(SlotsAllZero());
}

// ---- a running server ---------------------------------------------------------

class Server : public ServerTest {
protected:
    // Waits for exactly n records. Since it samples the count, a value that is passed through
    // quickly can be missed, so tests wait after each single change.
    bool WaitCount(int n, int timeoutMs = 5000)
    {
        return WaitUntil([&] { return CameraCount() == n; }, timeoutMs);
    }
};

TEST_F(Server, SecondStartIsRefusedWhileRunning)
{
    EXPECT_EQ(QV_ERR_RUNNING, SocketInit(port));
    // Another port is refused as well: what counts is that a server is running, not whether the
    // port is free.
    EXPECT_EQ(QV_ERR_RUNNING, SocketInit(FreeTcpPort()));
    Camera cam(Ip(2));
    ASSERT_TRUE(cam.Connect(port));
    EXPECT_TRUE(cam.Handshake());   // still served
}

// Start and stop from a callback are refused and change nothing.
std::atomic<int> g_cbInit{0}, g_cbClose{0}, g_cbOnThread{0}, g_cbCalls{0};
// Starts at -1, which is neither answer, so a callback that never ran cannot pass for one that ran
// without the lock.
std::atomic<int> g_cbLockHeld{-1};
// Runs on the receive thread while the test waits on another, hence the atomics. The call counter
// goes up last: once the test sees it at 1, the other results are already stored.
void OnDeviceState(char *, unsigned char *, unsigned char *)
{
    g_cbLockHeld = Ipinfo_Mutex_HeldByMe() ? 1 : 0;
    g_cbInit = SocketInit(FreeTcpPort());
    g_cbClose = SocketClose();
    g_cbOnThread = Server_OnReceiveThread() ? 1 : 0;
    ++g_cbCalls;
}

TEST_F(Server, StartAndStopFromACallbackAreRefused)
{
    g_cbCalls = 0;
    ASSERT_EQ(0, InitQVQueryDeviceStateCallbackFun(OnDeviceState));
    EXPECT_FALSE(Server_OnReceiveThread());
    Camera cam(Ip(2));
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(cam.Handshake());
    ASSERT_TRUE(WaitOnline(Ip(2)));
    // A state report: one entry of type 0.
    ASSERT_TRUE(cam.Send(camsim::kY, {0x00, 0x0A, 0x00, 0x04, 0x02, 0x00, 0x05}));
    ASSERT_TRUE(WaitUntil([] { return g_cbCalls.load() == 1; }));
    EXPECT_EQ(QV_ERR_IN_CALLBACK, g_cbInit.load());
    EXPECT_EQ(QV_ERR_IN_CALLBACK, g_cbClose.load());
    EXPECT_EQ(1, g_cbOnThread.load());
    EXPECT_EQ(0, g_cbLockHeld.load());   // never called back under the lock
    // The server still runs.
    ASSERT_TRUE(cam.Send(camsim::kF, {}, 90));
    // The answer carries the time stamp of the request, so seeing 90 come back shows that the
    // receive loop survived the refused stop.
    EXPECT_TRUE(cam.WaitFor([](const Frame &f) { return f.timeStamp == 90; }).has_value());
}

TEST_F(Server, CameraSocketsHaveSendTimeoutAndNoDelay)
{
    Camera cam(Ip(2));
    ASSERT_TRUE(cam.Connect(port));
    ASSERT_TRUE(WaitCount(1));
    Ipinfo_Mutex_lock();
    int fd = g_ipInfo[0].socketFd;
    Ipinfo_Mutex_unlock();
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len));
    EXPECT_EQ(QV_SEND_TIMEOUT_MS, tv.tv_sec * 1000 + tv.tv_usec / 1000);
    int noDelay = 0;
    // getsockopt writes the size it used back into len, so len has to be set again before it is
    // passed with a different type.
    len = sizeof noDelay;
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len));
    EXPECT_EQ(1, noDelay);
}

TEST_F(Server, DisconnectLinesAndSlotsMovingDown)
{
    Camera a(Ip(2)), b(Ip(3)), c(Ip(4)), d(Ip(5));
    int n = 0;
    for (Camera *cam : {&a, &b, &c, &d}) {
        ASSERT_TRUE(cam->Connect(port));
        // Waiting after each connection fixes the slot order as a, b, c, d, on which the slot
        // check at the end depends.
        ASSERT_TRUE(WaitCount(++n));   // slots in this order
    }
    ASSERT_TRUE(b.Handshake());
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(WaitOnline(Ip(3)));
    ASSERT_TRUE(WaitOnline(Ip(4)));

    std::string console;
    {
        StdoutCapture capture;
        // Each removal is awaited before the next one starts. Otherwise the receive loop could
        // meet two ended connections in one pass, and the order of the console lines would be
        // open.
        b.Close();                     // online, orderly close
        ASSERT_TRUE(WaitCount(3));
        c.Abort();                     // online, reset
        ASSERT_TRUE(WaitCount(2));
        a.Close();                     // never online: no line
        ASSERT_TRUE(WaitCount(1));
        console = capture.Text();
    }
    std::regex line("^127\\.0\\.0\\.3 disconnect in \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
                    "127\\.0\\.0\\.4 disconnect in \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n$");
    EXPECT_TRUE(std::regex_search(console, line)) << console;
    EXPECT_EQ(1, LogCount("[FATAL](Server): 127.0.0.3断开\n"));
    // The log holds GB2312 bytes.
    EXPECT_EQ(1, LogCount("127.0.0.3\xB6\xCF\xBF\xAA\n"));
    EXPECT_EQ(1, LogCount("[FATAL](Server): 127.0.0.4断开\n"));
    EXPECT_EQ(0, LogCount("127.0.0.2断开"));
    // Later records move down at each removal: a b c d becomes a c d, then a d, then d. The last
    // camera ends in slot 0, and its handshake below must still reach its moved record.
    EXPECT_EQ(Ip(5), SlotIp(0));
    EXPECT_TRUE(d.Handshake());
}

TEST_F(Server, SecondConnectionFromOneAddressIsClosedInIpMode)
{
    Camera first(Ip(2));
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(WaitCount(1));
    Camera second(Ip(2));
    ASSERT_TRUE(second.Connect(port));
    // Connect succeeded because the kernel completes the connection by itself. The refusal only
    // shows when the server closes it afterwards.
    EXPECT_TRUE(second.WaitClosed());
    EXPECT_EQ(1, CameraCount());
    EXPECT_TRUE(first.Handshake());     // the first keeps its record
    EXPECT_EQ(0, LogCount("断开"));

    first.Close();
    // The address becomes free with the removal of its record, so the third connection must not
    // start before the count is 0.
    ASSERT_TRUE(WaitCount(0));
    Camera third(Ip(2));
    ASSERT_TRUE(third.Connect(port));
    EXPECT_TRUE(third.Handshake());
}

TEST_F(Server, OneAddressTwiceIsAcceptedInIdMode)
{
    // Has to be set before the cameras connect, because in IP mode the second connection from one
    // address is closed on arrival. Here the ids from the handshakes, ONE and TWO, tell the
    // cameras apart.
    ASSERT_EQ(0, qvparkSetCommunicateWay(QV_NAME_BY_ID));
    Camera first(Ip(2)), second(Ip(2));
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(second.Connect(port));
    ASSERT_TRUE(WaitCount(2));
    EXPECT_TRUE(first.Handshake("HWE.CN.VE.A.1.0", "ONE"));
    EXPECT_TRUE(second.Handshake("HWE.CN.VE.A.1.0", "TWO"));
    EXPECT_TRUE(WaitOnline("ONE"));
    EXPECT_TRUE(WaitOnline("TWO"));
}

// Refusals as the application's link-event callback gets them.
std::mutex g_refusedMu;
// Filled by the callback and read by the test thread, so each access holds g_refusedMu. The list
// outlives a test and has to be cleared before use.
std::vector<std::pair<std::string, int>> g_refused;   // camera, reason

// Ignores the other link events and copies the camera's name into a string, so nothing stored
// points into the event after the callback has returned.
void RecordRefusal(const qvparkLinkEvent *e, void *)
{
    if (e->event != QV_EVENT_REFUSED)
        return;
    std::lock_guard<std::mutex> lock(g_refusedMu);
    g_refused.emplace_back(e->camera, e->reason);
}

// Takes the lock anew for each look and releases it in between, so the callback can add its entry
// while this waits.
bool WaitRefusal(const std::string &camera, int reason)
{
    return WaitUntil([&] {
        std::lock_guard<std::mutex> lock(g_refusedMu);
        return std::find(g_refused.begin(), g_refused.end(), std::make_pair(camera, reason)) !=
               g_refused.end();
    });
}

TEST_F(Server, TwoHundredCamerasThenTheLimit)
{
    {
        std::lock_guard<std::mutex> lock(g_refusedMu);
        g_refused.clear();
    }
    qvparkSetLinkEventCallback(RecordRefusal, nullptr);
    // All connect at once from several threads.
    std::vector<std::unique_ptr<Camera>> cams;
    for (int k = 0; k < QV_MAX_CAMERAS; ++k)
        cams.push_back(std::make_unique<Camera>(Ip(2 + k)));
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&, w] {
            // Worker w takes the cameras w, w + 8, w + 16 and so on, 25 each. No camera is touched
            // by two threads, so only the failure counter has to be atomic.
            for (int k = w; k < QV_MAX_CAMERAS; k += 8)
                if (!cams[k]->Connect(port, 5000) || !cams[k]->Handshake("HWE.CN.VE.A.1.0", "", 5000))
                    ++failed;
        });
    for (auto &t : workers)
        t.join();
    ASSERT_EQ(0, failed.load());
    ASSERT_TRUE(WaitUntil([&] { return OnlineNames().size() == QV_MAX_CAMERAS; }, 10000));
    EXPECT_EQ(QV_MAX_CAMERAS, CameraCount());

    Camera extra(Ip(202));
    ASSERT_TRUE(extra.Connect(port));
    EXPECT_TRUE(extra.WaitClosed());
    EXPECT_TRUE(WaitLog("[WARN](Server): 客户端连接上限超过200台\n"));
    EXPECT_TRUE(WaitLog("[WARN](Server): " + Ip(202) + "链路事件:被拒绝,原因:limit(7),地址:" +
                        Ip(202) + ",版本:\n"));
    Camera extra2(Ip(203));
    ASSERT_TRUE(extra2.Connect(port));
    EXPECT_TRUE(extra2.WaitClosed());
    EXPECT_TRUE(WaitLog("[WARN](Server): 客户端连接上限超过200台\n", 2));
    EXPECT_TRUE(WaitRefusal(Ip(202), QV_REASON_LIMIT));
    EXPECT_TRUE(WaitRefusal(Ip(203), QV_REASON_LIMIT));
    {
        std::lock_guard<std::mutex> lock(g_refusedMu);
        EXPECT_EQ(2u, g_refused.size());   // none of the 200 was refused
    }

    std::vector<std::string> before = SlotIps();
    cams[50]->Close();
    // Until the record is gone the table is still full, and the next camera would be refused like
    // the two before it.
    ASSERT_TRUE(WaitCount(QV_MAX_CAMERAS - 1));
    Camera next(Ip(204));
    ASSERT_TRUE(next.Connect(port));
    ASSERT_TRUE(next.Handshake());
    EXPECT_TRUE(WaitOnline(Ip(204)));
    // The others kept their order, moving down past the gap; the new one
    // is last.
    before.erase(std::find(before.begin(), before.end(), Ip(52)));
    before.push_back(Ip(204));
    EXPECT_EQ(before, SlotIps());
}

TEST_F(Server, EachCameraCountsItsOwnSilence)
{
    Camera a(Ip(2)), b(Ip(3));
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    ASSERT_TRUE(a.Handshake());
    ASSERT_TRUE(b.Handshake());
    ASSERT_TRUE(WaitOnline(Ip(2)));
    ASSERT_TRUE(WaitOnline(Ip(3)));
    // An address without a record gives -1. The 0 asserted in the calls below therefore shows that
    // a camera was really aged.
    EXPECT_EQ(-1, Server_TestAgeCamera("127.0.0.99", 1000));

    // 59 s: not yet.  A pass of the loop runs with b's frame; it would have
    // dropped a then.
    ASSERT_EQ(0, Server_TestAgeCamera(Ip(2).c_str(), 59000));
    ASSERT_TRUE(b.Send(camsim::kF, {}, 70));
    // The answer to b proves that the loop has run since a was aged, so the count below is not
    // taken too early.
    ASSERT_TRUE(b.WaitFor([](const Frame &f) { return f.timeStamp == 70; }));
    EXPECT_EQ(2, CameraCount());

    // Bytes from a reset its silence.
    ASSERT_TRUE(a.Send(camsim::kF, {}, 71));
    ASSERT_TRUE(a.WaitFor([](const Frame &f) { return f.timeStamp == 71; }));
    // Had a's frame not reset its silence, the two steps would add up to 118 s and a would be
    // dropped here. As it is, a stands at 59 s, and the 2 s added further down bring it to 61 s,
    // past the limit.
    ASSERT_EQ(0, Server_TestAgeCamera(Ip(2).c_str(), 59000));
    ASSERT_TRUE(b.Send(camsim::kF, {}, 72));
    ASSERT_TRUE(b.WaitFor([](const Frame &f) { return f.timeStamp == 72; }));
    EXPECT_EQ(2, CameraCount());

    // Past 60 s of its own silence a goes, however busy b is.
    ASSERT_EQ(0, Server_TestAgeCamera(Ip(2).c_str(), 2000));
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(WaitCount(1));
    EXPECT_EQ(1, LogCount("[FATAL](Server): 127.0.0.2超时30s\n"));
    // A camera dropped for silence gets the time-out line instead of the disconnect line, not
    // both.
    EXPECT_EQ(0, LogCount("127.0.0.2断开"));
    EXPECT_EQ(Ip(3), SlotIp(0));
    ASSERT_TRUE(b.Send(camsim::kF, {}, 73));
    EXPECT_TRUE(b.WaitFor([](const Frame &f) { return f.timeStamp == 73; }).has_value());
}

TEST_F(Server, SilentRefusedCameraGoesToo)
{
    Camera a(Ip(2));
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(a.Handshake("ABC"));
    // The version ABC gets the camera refused, yet its connection stays open and its record stays
    // in the table. Ageing it by 61 s must remove it just as it does an online camera.
    ASSERT_TRUE(WaitLog("127.0.0.2被下线"));
    ASSERT_EQ(0, Server_TestAgeCamera(Ip(2).c_str(), 61000));
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(WaitCount(0));
    EXPECT_EQ(1, LogCount("[FATAL](Server): 127.0.0.2超时30s\n"));
}

TEST_F(Server, DisconnectDuringImportEndsIt)
{
    // Static because the library takes a plain function pointer: a lambda that captures nothing
    // can still reach statics. They keep their values between runs, so the counter is reset below.
    static std::atomic<int> calls{0}, lastState{-1};
    static std::atomic<bool> onReceiveThread{false};
    calls = 0;
    ASSERT_EQ(0, InitQVQueryWhiteListProgressCallbackFun([](char *, int, int state) {
        lastState = state;
        onReceiveThread = Server_OnReceiveThread();
        ++calls;
    }));
    Camera a(Ip(2)), b(Ip(3));
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    ASSERT_TRUE(a.Handshake());
    ASSERT_TRUE(b.Handshake());
    ASSERT_TRUE(WaitCount(2));
    Ipinfo_Mutex_lock();
    g_ipInfo[0].whiteListState = QV_WL_STARTED;
    g_ipInfo[1].whiteListState = QV_WL_DONE;   // finished: not touched
    Ipinfo_Mutex_unlock();
    a.Close();
    b.Close();
    ASSERT_TRUE(WaitCount(0));
    // Read without any further wait, so the callback must have run before the table is seen empty.
    // Only a's unfinished import gives a call; b's was already done.
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(QV_WL_FAILED, lastState.load());
    EXPECT_TRUE(onReceiveThread.load());
}

}  // namespace
