// Standard-output and standard-error lines of the library.  No library
// thread ever waits for either: while the server runs each line goes into a
// bounded queue of its stream, and the acceptor thread writes them in order,
// one at a time and only when the descriptor has room (it polls both next to
// the listening socket).  While no server runs a line is written at once on
// the calling thread, but only when the descriptor has room at that moment.
// A write never raises SIGPIPE.  A line that cannot be written (queue full,
// descriptor closed, invalid or broken) is dropped and counted; the count is
// logged once output moves again.  Standard-output lines can be switched off
// (qvparkSetConsoleOutput); the reports on standard error cannot.
#include "qvpark_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static std::atomic<int> g_consoleOn{1};
static std::atomic<int> g_diagnosticsOn{1};

extern "C" int qvparkSetConsoleOutput(int enable)
{
    if (enable != 0 && enable != 1)
        return -1;
    g_consoleOn.store(enable);
    return 0;
}

extern "C" int qvparkSetConsoleDiagnostics(int enable)
{
    if (enable != 0 && enable != 1)
        return -1;
    g_diagnosticsOn.store(enable);
    return 0;
}

static const int kConsoleLines = 512;
static const int kConsoleLineMax = 256;

// One output stream and its queue; guarded by g_consoleMutex.
struct ConsoleStream {
    int fd;
    const char *name;               // for the drop report in the log
    char lines[kConsoleLines][kConsoleLineMax];
    int lineLength[kConsoleLines];
    int head;                       // oldest line
    int headDone;                   // bytes of it already written
    int count;
    unsigned long dropped;          // not yet reported
};

static pthread_mutex_t g_consoleMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_consoleEmpty = PTHREAD_COND_INITIALIZER;
static bool g_queued = false;        // the server runs: lines are queued
static ConsoleStream g_streams[2] = {{1, "standard output", {}, {}, 0, 0, 0, 0},
                                     {2, "standard error", {}, {}, 0, 0, 0, 0}};
static int g_wake[2] = {-1, -1};     // a line was queued: wakes the writer
// Every line dropped since load, per stream (qvparkGetOutputStatus).
static std::atomic<unsigned int> g_droppedTotal[2];

unsigned int Console_DroppedLines(int stream)
{
    return stream == 0 || stream == 1 ? g_droppedTotal[stream].load() : 0;
}

static void CountDropped(ConsoleStream &s, unsigned long n)
{
    s.dropped += n;
    g_droppedTotal[&s - g_streams].fetch_add(static_cast<unsigned int>(n));
}

// A standard descriptor the application closed is taken by /dev/null, so
// that the next descriptor the library opens (a camera's socket, the log
// file) never gets its number and the console lines; lines for it are then
// dropped and counted.  Guarded by g_consoleMutex.
static std::atomic<unsigned long long> g_nullIno{0};
static std::atomic<unsigned long long> g_nullDev{0};
static std::atomic<bool> g_placed[2];   // per stream: our /dev/null is there

static void GuardStandard()
{
    for (const ConsoleStream &s : g_streams) {
        if (fcntl(s.fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (fd != s.fd) {
            // Another number was free below: the slot is taken by a copy.
            if (dup3(fd, s.fd, O_CLOEXEC) < 0) {
                close(fd);
                continue;
            }
            close(fd);
        }
        struct stat st;
        if (fstat(s.fd, &st) == 0) {
            g_nullDev.store(st.st_dev);
            g_nullIno.store(st.st_ino);
            g_placed[&s - g_streams].store(true);
        }
    }
}

void Console_GuardStandard()
{
    pthread_mutex_lock(&g_consoleMutex);
    GuardStandard();
    pthread_mutex_unlock(&g_consoleMutex);
}

// The outcome of one write attempt.
enum WriteOutcome { kWritten, kNoRoom, kGone };

// Writes what fits of bytes to fd without blocking (the caller saw room)
// and without SIGPIPE.  *done: bytes written.
static WriteOutcome WriteSome(const ConsoleStream &s, const char *bytes, size_t length,
                              size_t *done)
{
    *done = 0;
    const int fd = s.fd;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return kGone;
    if (g_placed[&s - g_streams].load() && st.st_ino == g_nullIno.load() &&
        st.st_dev == g_nullDev.load())
        return kGone;   // closed by the application: our placeholder
    bool socket = S_ISSOCK(st.st_mode);
    ssize_t n;
    int err = 0;
    if (socket) {
        do
            n = send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        err = errno;
    } else {
        // SIGPIPE blocked for this thread during the write; one that the
        // write raises is taken back, one that was pending before stays.
        sigset_t pipeOnly, saved, pending;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigpending(&pending);
        bool wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
        do
            n = write(fd, bytes, length);
        while (n < 0 && errno == EINTR);
        err = errno;
        if (n < 0 && err == EPIPE && !wasPending) {
            struct timespec zero = {0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    if (n > 0) {
        *done = static_cast<size_t>(n);
        return kWritten;
    }
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK))
        return kNoRoom;
    return kGone;   // EBADF, EPIPE, EIO, ENOSPC, ... or nothing taken
}

// Room on fd within waitMs, or the descriptor is unusable (kGone).
static WriteOutcome WaitRoom(int fd, int waitMs)
{
    struct pollfd p = {fd, POLLOUT, 0};
    int ready;
    do
        ready = poll(&p, 1, waitMs);
    while (ready < 0 && errno == EINTR);
    if (ready < 0 || (p.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0)
        return kGone;
    return ready > 0 && (p.revents & POLLOUT) != 0 ? kWritten : kNoRoom;
}

static void WriteAtOnce(ConsoleStream &s, const char *line, size_t length)
{
    size_t done = 0;
    while (done < length) {
        size_t n = 0;
        if (WaitRoom(s.fd, 0) != kWritten ||
            WriteSome(s, line + done, length - done, &n) != kWritten) {
            pthread_mutex_lock(&g_consoleMutex);
            CountDropped(s, 1);
            pthread_mutex_unlock(&g_consoleMutex);
            return;
        }
        done += n;
    }
}

// Formats and escapes one line; returns its length.
static size_t FormatLine(char line[kConsoleLineMax], const char *format,
                         va_list args)
{
    char text[kConsoleLineMax];
    int n = vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return 0;
    // The length vsnprintf gives: a "%c" of 0 is a byte of the line too.
    size_t length = static_cast<size_t>(n) < sizeof text - 1 ? static_cast<size_t>(n)
                                                             : sizeof text - 1;
    // Camera texts cannot break a line apart here either.
    return Log_EscapeControls(text, length, line, kConsoleLineMax);
}

static void Put(ConsoleStream &s, const char *format, va_list args)
{
    char line[kConsoleLineMax];
    size_t length = FormatLine(line, format, args);
    if (length == 0)
        return;

    CancelOff cancel;
    Cancel_Disable(&cancel);
    pthread_mutex_lock(&g_consoleMutex);
    if (!g_queued) {
        pthread_mutex_unlock(&g_consoleMutex);
        WriteAtOnce(s, line, length);
        Cancel_Restore(&cancel);
        return;
    }
    if (s.count == kConsoleLines) {
        CountDropped(s, 1);
    } else {
        int tail = (s.head + s.count) % kConsoleLines;
        memcpy(s.lines[tail], line, length);
        s.lineLength[tail] = static_cast<int>(length);
        ++s.count;
        char c = 1;
        (void)!write(g_wake[1], &c, 1);   // a full pipe holds a wake-up already
    }
    pthread_mutex_unlock(&g_consoleMutex);
    Cancel_Restore(&cancel);
}

void Console_Printf(const char *format, ...)
{
    if (g_consoleOn.load() == 0 || format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    Put(g_streams[0], format, args);
    va_end(args);
}

void Console_Diagnostic(const char *format, ...)
{
    if (g_consoleOn.load() == 0 || g_diagnosticsOn.load() == 0 || format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    Put(g_streams[0], format, args);
    va_end(args);
}

void Console_Error(const char *format, ...)
{
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    Put(g_streams[1], format, args);
    va_end(args);
}

int Console_Start()
{
    int wake[2];
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    pthread_mutex_lock(&g_consoleMutex);
    GuardStandard();
    g_wake[0] = wake[0];
    g_wake[1] = wake[1];
    for (ConsoleStream &s : g_streams)
        s.head = s.headDone = s.count = 0;
    g_queued = true;
    pthread_mutex_unlock(&g_consoleMutex);
    return 0;
}

void Console_PollFds(struct pollfd fds[3])
{
    pthread_mutex_lock(&g_consoleMutex);
    GuardStandard();   // each pass of the acceptor, before it accepts
    fds[0] = {g_wake[0], POLLIN, 0};
    for (int k = 0; k < 2; ++k)
        fds[1 + k] = {g_streams[k].count > 0 ? g_streams[k].fd : -1, POLLOUT, 0};
    pthread_mutex_unlock(&g_consoleMutex);
}

// Writes queued lines of s while its descriptor has room.  Caller holds
// g_consoleMutex; it is released around the write itself.  waitMs: how long
// to wait for room (0: not at all).
static void WriteQueued(ConsoleStream &s, int waitMs)
{
    char buf[kConsoleLineMax];
    while (s.count > 0) {
        int length = s.lineLength[s.head] - s.headDone;
        memcpy(buf, s.lines[s.head] + s.headDone, length);
        unsigned long dropped = s.dropped;
        s.dropped = 0;
        pthread_mutex_unlock(&g_consoleMutex);

        if (dropped > 0)
            WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                     "console: %lu lines dropped, %s did not drain\n", dropped,
                     s.name);
        size_t n = 0;
        WriteOutcome out = WaitRoom(s.fd, waitMs);
        if (out == kWritten)
            out = WriteSome(s, buf, static_cast<size_t>(length), &n);

        pthread_mutex_lock(&g_consoleMutex);
        if (out == kWritten) {
            s.headDone += static_cast<int>(n);
            if (s.headDone >= s.lineLength[s.head]) {
                s.head = (s.head + 1) % kConsoleLines;
                s.headDone = 0;
                --s.count;
            }
            continue;
        }
        if (out == kGone) {
            // Closed, invalid or broken: what waits is dropped and counted,
            // so the writer never retries a descriptor that cannot take it.
            CountDropped(s, static_cast<unsigned long>(s.count));
            s.head = s.headDone = s.count = 0;
        }
        break;
    }
}

static bool AllWritten() { return g_streams[0].count == 0 && g_streams[1].count == 0; }

void Console_Service()
{
    char drain[64];
    pthread_mutex_lock(&g_consoleMutex);
    if (g_wake[0] >= 0)
        while (read(g_wake[0], drain, sizeof drain) > 0) {
        }
    for (ConsoleStream &s : g_streams)
        WriteQueued(s, 0);
    if (AllWritten())
        pthread_cond_broadcast(&g_consoleEmpty);
    pthread_mutex_unlock(&g_consoleMutex);
}

void Console_Stop(int budgetMs)
{
    pthread_mutex_lock(&g_consoleMutex);
    long long until = MonotonicMs() + budgetMs;
    for (ConsoleStream &s : g_streams)
        while (s.count > 0 && g_queued) {
            long long left = until - MonotonicMs();
            if (left <= 0)
                break;
            WriteQueued(s, static_cast<int>(left));
        }
    unsigned long dropped[2];
    for (int k = 0; k < 2; ++k) {
        ConsoleStream &s = g_streams[k];
        CountDropped(s, static_cast<unsigned long>(s.count));
        dropped[k] = s.dropped;
        s.dropped = 0;
        s.head = s.headDone = s.count = 0;
    }
    g_queued = false;
    int wake[2] = {g_wake[0], g_wake[1]};
    g_wake[0] = g_wake[1] = -1;
    pthread_cond_broadcast(&g_consoleEmpty);
    pthread_mutex_unlock(&g_consoleMutex);
    for (int fd : wake)
        if (fd >= 0)
            close(fd);
    for (int k = 0; k < 2; ++k)
        if (dropped[k] > 0)
            WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                     "console: %lu lines dropped, %s did not drain\n", dropped[k],
                     g_streams[k].name);
}

void Console_ForgetInChild()
{
    // The parent writes the lines it queued; a parent thread may have held
    // the lock at the fork, so it is made anew.
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    g_consoleMutex = fresh;
    for (int &fd : g_wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    for (ConsoleStream &s : g_streams) {
        s.head = s.headDone = s.count = 0;
        s.dropped = 0;
    }
    g_queued = false;
}

bool Console_Flush(int timeoutMs)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeoutMs / 1000;
    until.tv_nsec += (timeoutMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    CancelOff cancel;
    Cancel_Disable(&cancel);
    pthread_mutex_lock(&g_consoleMutex);
    while (g_queued && !AllWritten())
        if (pthread_cond_timedwait(&g_consoleEmpty, &g_consoleMutex, &until) != 0)
            break;
    bool empty = AllWritten();
    pthread_mutex_unlock(&g_consoleMutex);
    Cancel_Restore(&cancel);
    return empty;
}
