// The camera server: start and stop, the acceptor thread, the receive loop
// with its idle limit, and the removal of a camera record.
//
// Both threads wait in poll(): the acceptor on the listening socket, the
// receive loop on every camera socket (no limit on descriptor numbers), and
// both on a stop pipe that SocketClose writes.  A second pipe wakes the
// receive loop when the acceptor has added a camera, so that the camera's
// first frame is read at once instead of after the next 1-second wait.
#include "qvpark_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

static const int kWaitMs = 1000;               // one pass waits this long
static const int kAcceptBackoffMs = 50;        // out of descriptors: retry
static const int kConsoleStopBudgetMs = 1000;  // SocketClose: last lines
// A record that is not online gives way to a new connection from its
// address when it has been silent this long (see TakeOver.cpp for the
// online ones, which must prove they are dead).
static const long long kTakeOverSilentMs = 5000;
// A connection must be online this long after its accept.
static const long long kHandshakeLimitMs = 10000;

// Written by SocketInit/SocketClose while no library thread runs; the
// threads only read them (thread start and join order the accesses).
static int g_serverID = -1;
static int g_stopPipe[2] = {-1, -1};
static int g_rxWakePipe[2] = {-1, -1};
static pthread_t g_acceptThread;
static pthread_t g_rxThread;
static bool g_acceptStarted = false;
static bool g_rxStarted = false;
// Set by SocketClose before it wakes the receive loop, which polls only its
// wake pipe (one descriptor less on every wait).
static std::atomic<bool> g_rxStop{false};

static std::mutex g_serverMutex;   // serialises SocketInit and SocketClose
static bool g_running = false;     // guarded by g_serverMutex
// The process that started the server.  A child made by fork() shares the
// descriptors but not the threads: its SocketClose closes its own copies and
// never writes the stop pipe, which would stop the parent's threads.
static pid_t g_serverPid = 0;

static thread_local bool t_onReceiveThread = false;
// Set while SocketClose runs on this thread: the white-list callbacks of
// the removals run here, and must not start or stop the server again.
static thread_local bool t_inServerCall = false;

bool Server_OnReceiveThread() { return t_onReceiveThread; }
bool Server_InStopCall() { return t_inServerCall; }

// Set in every child made by fork() (pthread_atfork), so that the test
// costs no system call on each send: cleared when a server starts.
static std::atomic<bool> g_forkedSinceStart{false};

static void Server_NoteFork() { g_forkedSinceStart.store(true); }

bool Server_InOwnProcess()
{
    return g_serverPid == 0 ||
           (!g_forkedSinceStart.load(std::memory_order_relaxed) || getpid() == g_serverPid);
}

int MySleep(int seconds, int nanoseconds)
{
    struct timespec t;
    t.tv_sec = seconds;
    t.tv_nsec = nanoseconds;
    nanosleep(&t, nullptr);
    return 0;
}

int EnvironmentCheck()
{
    unsigned int value = 0x12345678;
    unsigned short first;
    memcpy(&first, &value, sizeof first);
    if (first == 0x5678)
        WriteLog(QV_LOG_ALL, QV_SENDER_SERVER, "CPU采用小端模式\n");
    else
        WriteLog(QV_LOG_ALL, QV_SENDER_SERVER, "CPU采用大端模式\n");
    return 0;
}

static void WakeReceiveLoop()
{
    if (g_rxWakePipe[1] >= 0) {
        char c = 1;
        // A full pipe already holds a wake-up.
        (void)!write(g_rxWakePipe[1], &c, 1);
    }
}

void Server_WakeReceiveLoop() { WakeReceiveLoop(); }

static void DrainPipe(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Sleeps up to ms, ending early when the server is being stopped.
static void WaitOrStop(int ms)
{
    struct pollfd p = {g_stopPipe[0], POLLIN, 0};
    poll(&p, 1, ms);
}

// ---- removal ----------------------------------------------------------------------

enum RemoveReason {
    kRemoveClosed,    // connection ended, failed, or a send broke it
    kRemoveRefused,   // a refused camera sent again
    kRemoveIdle,      // silent longer than the idle limit
    kRemoveTakenOver, // a new connection from the camera replaces it
    kRemoveHandshake, // not online within the handshake limit
};
static const int kKeep = -1;   // a record the pass keeps

// Removes record i with everything it holds: an import under way ends with
// state 5 (its callback runs with the table lock released), an unfinished
// picture is freed, the socket is closed, later records move down.
static void Server_RemoveCamera(int i, RemoveReason reason)
{
    Ipinfo_Mutex_lock();
    if (i < 0 || i >= g_cilentNum.load()) {
        Ipinfo_Mutex_unlock();
        return;
    }
    _IPCAMInfo *rec = &g_ipInfo[i];
    char name[16];
    snprintf(name, sizeof name, "%s", CameraName(rec));

    LinkEvent_Ended(rec, t_inServerCall ? QV_REASON_SERVER_STOPPED
                         : reason == kRemoveIdle ? QV_REASON_SILENT
                         : reason == kRemoveTakenOver ? QV_REASON_TAKEN_OVER
                         : reason == kRemoveHandshake ? QV_REASON_HANDSHAKE_TIMEOUT
                         : g_slotExtra[i].sendBroken ? QV_REASON_SEND_FAILED
                                                     : QV_REASON_CLOSED);
    if (reason == kRemoveTakenOver)
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                 "%s: silent link taken over by a new connection (%s)\n", name,
                 rec->ipAddress);
    else if (reason == kRemoveHandshake)
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                 "%s: no handshake within %d s, connection closed\n",
                 rec->ipAddress, static_cast<int>(kHandshakeLimitMs / 1000));
    if (reason != kRemoveRefused && rec->linkState == QV_LINK_ONLINE) {
        // Taken over: as if its connection had closed.
        if (reason == kRemoveClosed || reason == kRemoveTakenOver)
            WriteLog(QV_LOG_FATAL, QV_SENDER_SERVER, "%s断开\n", name);
        time_t now = static_cast<time_t>(Clock_Now());
        struct tm t;
        memset(&t, 0, sizeof t);
        localtime_r(&now, &t);
        Console_Printf("%s disconnect in %04d-%02d-%02d %02d:%02d:%02d\n", name,
               t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
               t.tm_sec);
    }
    WhiteList_OnRemove(rec);
    if (reason == kRemoveRefused)
        WriteLog(QV_LOG_FATAL, QV_SENDER_SERVER, "%s不支持SDK\n", name);
    else if (reason == kRemoveIdle)
        WriteLog(QV_LOG_FATAL, QV_SENDER_SERVER, "%s超时30s\n", name);
    PlateResult_Release(rec);
    // The send channel first: no waiter may write to the number once it is
    // closed and can be reused.
    SendChan_Close(g_slotExtra[i].chan, g_slotExtra[i].chanGen);
    if (rec->socketFd > 0)
        close(rec->socketFd);
    Table_RemoveSlot(i);
    Ipinfo_Mutex_unlock();
}

// A pass kept the loop from listening for `away` ms (handlers, callbacks).
// What it took beyond a normal pass is no camera's silence.  Ordinary
// passes still count, so a busy loop drops a dead camera in time.
static const long long kAwayGraceMs = 1000;

static void Server_DiscountAway(long long away, long long now)
{
    away -= kAwayGraceMs;
    if (away <= 0)
        return;
    int n = g_cilentNum.load();
    for (int i = 0; i < n; ++i) {
        SlotExtra &x = g_slotExtra[i];
        x.lastRxMs = x.lastRxMs + away < now ? x.lastRxMs + away : now;
        x.acceptedMs = x.acceptedMs + away < now ? x.acceptedMs + away : now;
        if (x.probeSentMs != 0)
            x.probeSentMs = x.probeSentMs + away < now ? x.probeSentMs + away : now;
    }
}

static std::atomic<long long> g_testIdleLimitMs{0};   // 0: the real one

void Server_TestSetIdleLimit(long long ms) { g_testIdleLimitMs.store(ms); }

int Server_TestAgeCamera(const char *ipText, long long ms)
{
    if (ipText == nullptr)
        return -1;
    int found = -1;
    Ipinfo_Mutex_lock();
    int n = g_cilentNum.load();
    for (int i = 0; i < n; ++i) {
        if (strncmp(g_ipInfo[i].ipAddress, ipText, sizeof g_ipInfo[i].ipAddress) == 0) {
            g_slotExtra[i].lastRxMs -= ms;
            g_slotExtra[i].acceptedMs -= ms;
            found = 0;
            break;
        }
    }
    Ipinfo_Mutex_unlock();
    if (found == 0)
        WakeReceiveLoop();
    return found;
}

// ---- acceptor ---------------------------------------------------------------------

static void SetCameraSocketOptions(int fd)
{
    // A camera that stops reading must not hold a sender for long, and small
    // command frames must leave at once.
    struct timeval tv;
    tv.tv_sec = QV_SEND_TIMEOUT_MS / 1000;
    tv.tv_usec = (QV_SEND_TIMEOUT_MS % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// True when bytes (or the end of the stream) wait unread on fd: a camera
// whose bytes wait has not been silent, whatever kept the loop from reading.
static bool BytesWaiting(int fd)
{
    if (fd <= 0)
        return false;
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool Server_TakeOverIfSilent(int i)
{
    if (i < 0 || i >= g_cilentNum.load())
        return false;
    SlotExtra &x = g_slotExtra[i];
    if (x.takenOver)
        return true;
    if (MonotonicMs() - x.lastRxMs < kTakeOverSilentMs ||
        BytesWaiting(g_ipInfo[i].socketFd))
        return false;
    x.takenOver = 1;   // the receive loop removes it on its next pass
    WakeReceiveLoop();
    return true;
}

// One accepted connection: the claim it makes on a record of its address
// (see TakeOver.cpp), the table limit, then the append.
static void AddConnection(int fd, const struct sockaddr_in &peer)
{
    char ipText[16] = "";
    if (inet_ntop(AF_INET, &peer.sin_addr, ipText, sizeof ipText) == nullptr)
        ipText[0] = '\0';
    SetCameraSocketOptions(fd);

    Ipinfo_Mutex_lock();
    if (TakeOver_NewConnection(fd, ipText) != kTakeOverAdmit) {
        Ipinfo_Mutex_unlock();
        return;   // closed, or held until its claim is decided
    }
    if (g_cilentNum.load() > QV_MAX_CAMERAS - 1) {
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER, "客户端连接上限超过%d台\n",
                 QV_MAX_CAMERAS);
        LinkEvent_Post(QV_EVENT_REFUSED, QV_REASON_LIMIT, ipText, ipText, "");
        Ipinfo_Mutex_unlock();
        close(fd);
        return;
    }
    int slot = Table_Append(fd, ipText);
    TakeOver_Appended(slot);
    Ipinfo_Mutex_unlock();
    if (slot < 0)
        close(fd);
    else
        WakeReceiveLoop();
}

// Accepts every waiting connection.
static void AcceptPending()
{
    for (;;) {
        struct sockaddr_in peer;
        memset(&peer, 0, sizeof peer);
        socklen_t len = sizeof peer;
        // Close-on-exec: a program the application starts must not keep a
        // camera's connection open.
        int fd = accept4(g_serverID, reinterpret_cast<struct sockaddr *>(&peer),
                         &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors or memory (or anything else): the
            // connection stays queued; try again a little later.
            WaitOrStop(kAcceptBackoffMs);
            return;
        }
        if (fd <= 2) {
            // Descriptor 0 marks an empty slot, and 1 and 2 are standard
            // output and error that the application closed: the console
            // lines must not reach a camera.  Move the socket off.
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            if (fd > 0)
                Console_GuardStandard();
            if (moved < 0) {
                WaitOrStop(kAcceptBackoffMs);
                return;
            }
            fd = moved;
        }
        if (!CameraAllow_RefuseAddress(fd, peer))
            AddConnection(fd, peer);
    }
}

// The acceptor also writes the library's console lines: standard output and
// standard error are polled for room next to the listening socket, so a
// stalled or broken output holds up neither the cameras nor the connections.
static void *acceptClient(void *)
{
    Cancel_OffForThisThread();
    pthread_setname_np(pthread_self(), "qvpark-accept");   // for top -H and profiles
    for (;;) {
        struct pollfd p[5] = {{g_serverID, POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
        Console_PollFds(&p[2]);
        int r = poll(p, 5, -1);
        if (r < 0) {
            if (errno != EINTR)
                WaitOrStop(10);
            continue;
        }
        if (p[1].revents != 0)
            break;
        if (p[2].revents != 0 || p[3].revents != 0 || p[4].revents != 0)
            Console_Service();
        if (p[0].revents & POLLIN)
            AcceptPending();
        else if (p[0].revents != 0)
            WaitOrStop(10);   // an error state must not spin
    }
    return nullptr;
}

// ---- receive loop ----------------------------------------------------------------

static void *selectClient(void *)
{
    t_onReceiveThread = true;
    Cancel_OffForThisThread();
    pthread_setname_np(pthread_self(), "qvpark-rx");
    static char buf[QV_PASS_BUDGET + 1];   // this thread's alone
    struct pollfd fds[2 + QV_MAX_CAMERAS];
    bool ready[QV_MAX_CAMERAS];
    bool writable[QV_MAX_CAMERAS];
    int removeWhy[QV_MAX_CAMERAS];   // kKeep, or the RemoveReason

    for (;;) {
        Ipinfo_Mutex_lock();
        int polled = g_cilentNum.load();
        if (polled < 0)
            polled = 0;
        if (polled > QV_MAX_CAMERAS)
            polled = QV_MAX_CAMERAS;
        fds[1] = {g_rxWakePipe[0], POLLIN, 0};
        const int waitMs = TakeOver_WaitMs(kWaitMs);
        for (int i = 0; i < polled; ++i) {
            int fd = g_ipInfo[i].socketFd;
            // Room on the socket matters while replies are queued for it.
            short events = POLLIN;
            if (SendChan_NeedsService(g_slotExtra[i].chan) &&
                SendChan_Pending(g_slotExtra[i].chan, g_slotExtra[i].chanGen))
                events |= POLLOUT;
            fds[2 + i] = {fd > 0 ? fd : -1, events, 0};
        }
        Ipinfo_Mutex_unlock();

        // The wait itself runs without the lock.  Held log lines are
        // written when they are due, or when there is nothing to read.
        // With nothing to read the loop polls a while before it sleeps
        // (see WaitSpin.cpp).
        bool due = false;
        bool held = Log_HeldWaiting(MonotonicMs(), &due);
        if (held && due)
            Log_WriteHeldNow();
        int r = poll(fds + 1, 1 + polled, 0);
        if (r == 0) {
            const long long idleFrom = MonotonicUs();
            const int window = WaitSpin_WindowUs();
            while (r == 0 && MonotonicUs() - idleFrom < window)
                r = poll(fds + 1, 1 + polled, 0);
            if (r == 0) {
                if (held)
                    Log_WriteHeldNow();
                r = poll(fds + 1, 1 + polled, waitMs);
            }
            WaitSpin_Note(MonotonicUs() - idleFrom);
        }
        const long long listenedMs = MonotonicMs();
        if (r < 0) {
            if (errno != EINTR)
                WaitOrStop(10);
            if (g_rxStop.load())
                break;
            continue;
        }
        if (g_rxStop.load()) {
            Log_WriteHeldNow();
            break;
        }
        if (fds[1].revents != 0)
            DrainPipe(g_rxWakePipe[0]);
        for (int i = 0; i < polled; ++i) {
            short ev = r > 0 ? fds[2 + i].revents : 0;
            ready[i] = (ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
            writable[i] = (ev & POLLOUT) != 0;
        }
        const int share = Pass_Share(polled);
        const int first = Pass_FirstSlot(polled);

        // Only this thread removes records, so the polled records are still
        // in slots 0 .. polled - 1; records appended since come after them.
        // Round robin (see PassShare.cpp).  Removals wait for the end of
        // the pass, highest slot first, so that no slot of the pass moves
        // under it.
        Ipinfo_Mutex_lock();
        SendChan_SetNoWait(true);   // replies queue; this thread drains them
        long long passStart = MonotonicMs();
        int firstServed = -1;
        for (int j = 0; j < polled; ++j) {
            const int i = first + j < polled ? first + j : first + j - polled;
            removeWhy[i] = kKeep;
            if (i >= g_cilentNum.load())
                continue;
            _IPCAMInfo *rec = &g_ipInfo[i];
            if (SendChan_NeedsService(g_slotExtra[i].chan) &&
                SendChan_Service(g_slotExtra[i].chan, g_slotExtra[i].chanGen,
                                 writable[i], passStart))
                g_slotExtra[i].sendBroken = 1;
            if (g_slotExtra[i].takenOver) {
                removeWhy[i] = kRemoveTakenOver;
            } else if (g_slotExtra[i].sendBroken) {
                removeWhy[i] = kRemoveClosed;
            } else if (ready[i]) {
                if (firstServed < 0)
                    firstServed = i;
                int allowed = Pass_AllowanceFor(&g_slotExtra[i], share);
                ssize_t got = recv(rec->socketFd, buf, allowed, MSG_DONTWAIT);
                Pass_NoteTurn(&g_slotExtra[i], allowed, got, share);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    // nothing after all
                } else if (got <= 0) {
                    removeWhy[i] = kRemoveClosed;
                } else if (rec->linkState == QV_LINK_REFUSED) {
                    removeWhy[i] = kRemoveRefused;
                } else {
                    rec->idleTicks = 0;
                    g_slotExtra[i].lastRxMs = MonotonicMs();
                    buf[got] = '\0';
                    DealReceived(reinterpret_cast<const byte *>(buf), static_cast<int>(got), rec);
                }
            }
        }
        Pass_Served(firstServed, polled);
        for (int i = polled - 1; i >= 0; --i)
            if (removeWhy[i] != kKeep)
                Server_RemoveCamera(i, static_cast<RemoveReason>(removeWhy[i]));

        // Each camera's own silence counts, whatever the others do; only
        // while the loop could read it (bytes waiting unread are not
        // silence, and neither is the time this pass took).
        long long now = MonotonicMs();
        Server_DiscountAway(now - listenedMs, now);
        const long long testLimit = g_testIdleLimitMs.load();
        const long long idleLimitMs = testLimit > 0 ? testLimit : QV_IDLE_LIMIT_S * 1000LL;
        TakeOver_Service();
        for (int i = 0; i < g_cilentNum.load(); ++i) {
            long long silent = now - g_slotExtra[i].lastRxMs;
            if (g_slotExtra[i].takenOver) {
                Server_RemoveCamera(i, kRemoveTakenOver);
                --i;
            } else if (silent > idleLimitMs &&
                       !BytesWaiting(g_ipInfo[i].socketFd)) {
                g_ipInfo[i].idleTicks = 0;
                Server_RemoveCamera(i, kRemoveIdle);
                --i;
            } else if (g_ipInfo[i].linkState != QV_LINK_ONLINE &&
                       now - g_slotExtra[i].acceptedMs > kHandshakeLimitMs &&
                       !BytesWaiting(g_ipInfo[i].socketFd)) {
                // A connection that never completes its handshake keeps no
                // slot; bytes waiting unread get read first.
                Server_RemoveCamera(i, kRemoveHandshake);
                --i;
            } else {
                g_ipInfo[i].idleTicks = silent > 0 ? static_cast<int>(silent / 1000) : 0;
            }
        }
        SendChan_SetNoWait(false);
        Ipinfo_Mutex_unlock();
        LinkEvent_Deliver();
    }
    return nullptr;
}

// ---- start and stop -------------------------------------------------------------

static void ClosePipe(int p[2])
{
    for (int k = 0; k < 2; ++k) {
        if (p[k] >= 0)
            close(p[k]);
        p[k] = -1;
    }
}

static int Server_Start(int port, in_addr_t address);
static int Server_Stop();
static void Server_ForgetInChild();

// Stops the threads that were started (the stop pipe ends both), joins them.
static void StopThreads()
{
    char c = 1;
    (void)!write(g_stopPipe[1], &c, 1);
    g_rxStop.store(true);
    WakeReceiveLoop();
    if (g_acceptStarted)
        pthread_join(g_acceptThread, nullptr);
    if (g_rxStarted)
        pthread_join(g_rxThread, nullptr);
    g_acceptStarted = g_rxStarted = false;
}

static int StartOn(int port, in_addr_t address)
{
    SysErr_Set(0);
    if (t_onReceiveThread || t_inServerCall)
        return QV_ERR_IN_CALLBACK;
    CancelOff cancel;
    Cancel_Disable(&cancel);
    int result = Server_Start(port, address);
    Cancel_Restore(&cancel);
    return result;
}

extern "C" int SocketInit(int port) { return StartOn(port, htonl(INADDR_ANY)); }

extern "C" int qvparkSocketInitOn(const char *address, int port)
{
    struct in_addr a;
    a.s_addr = htonl(INADDR_ANY);
    if (address != nullptr && address[0] != '\0' &&
        inet_pton(AF_INET, address, &a) != 1) {
        SysErr_Set(0);
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "监听地址无效:%.64s\n", address);
        return -1;
    }
    return StartOn(port, a.s_addr);
}

static int Server_Start(int port, in_addr_t address)
{
    std::lock_guard<std::mutex> guard(g_serverMutex);
    if (g_running && !Server_InOwnProcess())
        Server_ForgetInChild();
    if (g_running)
        return QV_ERR_RUNNING;
    Settings_ApplyEnvironment();

    Log_CreatGlobalMutex();
    Ipinfo_Mutex_Init();
    Ipinfo_Mutex_lock();
    memset(g_ipInfo, 0, sizeof g_ipInfo);
    memset(g_slotExtra, 0, sizeof g_slotExtra);
    g_cilentNum.store(0);
    SendChan_ResetAll();
    Ipinfo_Mutex_unlock();

    // A port the socket address cannot hold is refused, never wrapped.
    if (port < 1 || port > 65535)
        return -1;

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    addr.sin_port = htons(static_cast<unsigned short>(port));

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SysErr_Set(errno);
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "socket 错误\n");
        return -3;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        SysErr_Set(err);
        char cause[128];
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "绑定 错误\n");
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "bind port %d: %s\n", port,
                 ErrorText(err, cause, sizeof cause));
        close(fd);
        return -4;
    }
    if (listen(fd, SOMAXCONN) != 0) {
        SysErr_Set(errno);
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "监听 错误\n");
        close(fd);
        return -5;
    }
    if (pipe2(g_stopPipe, O_NONBLOCK | O_CLOEXEC) != 0 ||
        pipe2(g_rxWakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        SysErr_Set(errno);
        // Out of descriptors: reported like a socket that cannot be made.
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "socket 错误\n");
        ClosePipe(g_stopPipe);
        ClosePipe(g_rxWakePipe);
        close(fd);
        return -3;
    }
    g_serverID = fd;
    g_serverPid = getpid();
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, Server_NoteFork); });
    g_forkedSinceStart.store(false);
    g_rxStop.store(false);
    WaitSpin_Reset(WaitSpin_SeveralProcessors());
    Pass_Reset();
    Console_Start();   // without it, lines are written at once as before
    int acceptErr = pthread_create(&g_acceptThread, nullptr, acceptClient, nullptr);
    g_acceptStarted = acceptErr == 0;
    int rxErr = g_acceptStarted
                    ? pthread_create(&g_rxThread, nullptr, selectClient, nullptr)
                    : acceptErr;
    g_rxStarted = g_acceptStarted && rxErr == 0;
    if (!g_acceptStarted || !g_rxStarted) {
        // A server without both threads would accept and never answer.
        SysErr_Set(g_acceptStarted ? rxErr : acceptErr);
        char cause[128];
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "thread start failed: %s\n",
                 ErrorText(g_acceptStarted ? rxErr : acceptErr, cause,
                           sizeof cause));
        StopThreads();
        Console_Stop(0);
        close(g_serverID);
        g_serverID = -1;
        ClosePipe(g_stopPipe);
        ClosePipe(g_rxWakePipe);
        g_serverPid = 0;
        return QV_ERR_THREAD;
    }
    g_running = true;
    Log_KeepOpen(true);
    Retention_ServerStarted();
    return 0;
}

// In a child made by fork(): the parent's threads are not here and the locks
// may have been held by them at the fork.  Close this process's copies of the
// descriptors (close, never shutdown: the parent's connections stay up) and
// forget the table, without a lock, a log line or a callback.
static void Server_ForgetInChild()
{
    int n = g_cilentNum.load();
    for (int i = 0; i < n && i < QV_MAX_CAMERAS; ++i)
        if (g_ipInfo[i].socketFd > 0)
            close(g_ipInfo[i].socketFd);
    if (g_serverID >= 0)
        close(g_serverID);
    g_serverID = -1;
    ClosePipe(g_stopPipe);
    ClosePipe(g_rxWakePipe);
    TakeOver_CloseParked();
    memset(g_ipInfo, 0, sizeof g_ipInfo);
    memset(g_slotExtra, 0, sizeof g_slotExtra);
    g_cilentNum.store(0);
    g_acceptStarted = g_rxStarted = false;
    g_running = false;
    g_serverPid = 0;
    LinkEvent_ForgetInChild();
    Console_ForgetInChild();
    Retention_ForgetInChild();
    OutputFailure_ForgetInChild();
}

extern "C" int SocketClose(void)
{
    if (t_onReceiveThread || t_inServerCall)
        return QV_ERR_IN_CALLBACK;
    CancelOff cancel;
    Cancel_Disable(&cancel);
    int result = Server_Stop();
    Cancel_Restore(&cancel);
    return result;
}

static int Server_Stop()
{
    if (!Server_InOwnProcess()) {
        // The server mutex too may have been held by a parent thread.
        if (g_running)
            Server_ForgetInChild();
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_serverMutex);
    if (!g_running)
        return 0;
    t_inServerCall = true;

    Retention_ServerStopped();
    StopThreads();

    // No library thread runs now; remove every record as a closed link.
    Ipinfo_Mutex_lock();
    TakeOver_CloseParked();
    while (g_cilentNum.load() > 0)
        Server_RemoveCamera(g_cilentNum.load() - 1, kRemoveClosed);
    Ipinfo_Mutex_unlock();
    PicturePool_Drain();
    LinkEvent_Deliver();

    // The last lines (the disconnections) get a bounded chance to drain.
    Console_Stop(kConsoleStopBudgetMs);

    close(g_serverID);
    g_serverID = -1;
    ClosePipe(g_stopPipe);
    ClosePipe(g_rxWakePipe);
    g_running = false;
    g_serverPid = 0;
    Log_destroyGlobalMutex();
    Log_KeepOpen(false);
    Ipinfo_Mutex_Destroy();
    t_inServerCall = false;
    return 0;
}
