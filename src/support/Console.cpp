// Standard-output lines of the library.  While the server runs they never
// block a library thread: each line goes into a bounded queue, and the
// acceptor thread writes them in order, one at a time and only when
// standard output has room (it polls descriptor 1 for it next to the
// listening socket).  When the queue is full, because nobody reads the
// application's output, lines are dropped and counted; the count is logged
// once output moves again.  While no server runs there is no library
// thread to hold up, and a line is written at once on the calling thread.
// The application may switch the lines off (qvparkSetConsoleOutput).
#include "qvpark_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static std::atomic<int> g_consoleOn{1};

extern "C" int qvparkSetConsoleOutput(int enable)
{
    if (enable != 0 && enable != 1)
        return -1;
    g_consoleOn.store(enable);
    return 0;
}

static const int kConsoleLines = 512;
static const int kConsoleLineMax = 256;

static pthread_mutex_t g_consoleMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_consoleEmpty = PTHREAD_COND_INITIALIZER;
// Guarded by g_consoleMutex.
static bool g_queued = false;        // the server runs: lines are queued
static char g_lines[kConsoleLines][kConsoleLineMax];
static int g_lineLength[kConsoleLines];
static int g_head = 0;               // oldest line
static int g_headDone = 0;           // bytes of it already written
static int g_count = 0;
static unsigned long g_dropped = 0;  // not yet reported
static int g_wake[2] = {-1, -1};     // a line was queued: wakes the writer

static void WriteAtOnce(const char *line, size_t length)
{
    fwrite(line, 1, length, stdout);
    fflush(stdout);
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

void Console_Printf(const char *format, ...)
{
    if (g_consoleOn.load() == 0 || format == nullptr)
        return;
    char line[kConsoleLineMax];
    va_list args;
    va_start(args, format);
    size_t length = FormatLine(line, format, args);
    va_end(args);
    if (length == 0)
        return;

    CancelOff cancel;
    Cancel_Disable(&cancel);
    pthread_mutex_lock(&g_consoleMutex);
    if (!g_queued) {
        pthread_mutex_unlock(&g_consoleMutex);
        WriteAtOnce(line, length);
        Cancel_Restore(&cancel);
        return;
    }
    if (g_count == kConsoleLines) {
        ++g_dropped;
    } else {
        int tail = (g_head + g_count) % kConsoleLines;
        memcpy(g_lines[tail], line, length);
        g_lineLength[tail] = static_cast<int>(length);
        ++g_count;
        char c = 1;
        (void)!write(g_wake[1], &c, 1);   // a full pipe holds a wake-up already
    }
    pthread_mutex_unlock(&g_consoleMutex);
    Cancel_Restore(&cancel);
}

int Console_Start()
{
    int wake[2];
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    fflush(stdout);   // what the application wrote before comes first
    pthread_mutex_lock(&g_consoleMutex);
    g_wake[0] = wake[0];
    g_wake[1] = wake[1];
    g_head = g_headDone = g_count = 0;
    g_queued = true;
    pthread_mutex_unlock(&g_consoleMutex);
    return 0;
}

void Console_PollFds(struct pollfd fds[2])
{
    pthread_mutex_lock(&g_consoleMutex);
    fds[0] = {g_wake[0], POLLIN, 0};
    fds[1] = {g_count > 0 ? 1 : -1, POLLOUT, 0};
    pthread_mutex_unlock(&g_consoleMutex);
}

// Writes queued lines while descriptor 1 has room.  Caller holds
// g_consoleMutex; it is released around the write itself.  waitMs: how long
// to wait for room (0: not at all).  False when output had no room.
static bool WriteQueued(int waitMs)
{
    char buf[kConsoleLineMax];
    while (g_count > 0) {
        int length = g_lineLength[g_head] - g_headDone;
        memcpy(buf, g_lines[g_head] + g_headDone, length);
        unsigned long dropped = g_dropped;
        g_dropped = 0;
        pthread_mutex_unlock(&g_consoleMutex);

        if (dropped > 0)
            WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                     "console: %lu lines dropped, standard output did not drain\n",
                     dropped);
        // Room for a line: a write that fits does not block.
        struct pollfd p = {1, POLLOUT, 0};
        int ready = poll(&p, 1, waitMs);
        ssize_t n = -1;
        if (ready > 0 && (p.revents & POLLOUT) != 0)
            n = write(1, buf, length);

        pthread_mutex_lock(&g_consoleMutex);
        if (n > 0) {
            g_headDone += static_cast<int>(n);
            if (g_headDone >= g_lineLength[g_head]) {
                g_head = (g_head + 1) % kConsoleLines;
                g_headDone = 0;
                --g_count;
            }
            continue;
        }
        if (n < 0 && ready > 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (ready != 0 && (p.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
            // Output is gone: what waits is dropped and counted.
            g_dropped += static_cast<unsigned long>(g_count);
            g_head = g_headDone = g_count = 0;
        }
        break;
    }
    if (g_count == 0)
        pthread_cond_broadcast(&g_consoleEmpty);
    return g_count == 0;
}

void Console_Service()
{
    char drain[64];
    pthread_mutex_lock(&g_consoleMutex);
    if (g_wake[0] >= 0)
        while (read(g_wake[0], drain, sizeof drain) > 0) {
        }
    WriteQueued(0);
    pthread_mutex_unlock(&g_consoleMutex);
}

void Console_Stop(int budgetMs)
{
    pthread_mutex_lock(&g_consoleMutex);
    long long until = MonotonicMs() + budgetMs;
    while (g_count > 0) {
        long long left = until - MonotonicMs();
        if (left <= 0 || !g_queued)
            break;
        WriteQueued(static_cast<int>(left));
    }
    unsigned long dropped = g_dropped + static_cast<unsigned long>(g_count);
    g_dropped = 0;
    g_head = g_headDone = g_count = 0;
    g_queued = false;
    int wake[2] = {g_wake[0], g_wake[1]};
    g_wake[0] = g_wake[1] = -1;
    pthread_cond_broadcast(&g_consoleEmpty);
    pthread_mutex_unlock(&g_consoleMutex);
    for (int fd : wake)
        if (fd >= 0)
            close(fd);
    if (dropped > 0)
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                 "console: %lu lines dropped, standard output did not drain\n",
                 dropped);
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
    g_head = g_headDone = g_count = 0;
    g_dropped = 0;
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
    pthread_mutex_lock(&g_consoleMutex);
    while (g_queued && g_count > 0)
        if (pthread_cond_timedwait(&g_consoleEmpty, &g_consoleMutex, &until) != 0)
            break;
    bool empty = g_count == 0;
    pthread_mutex_unlock(&g_consoleMutex);
    return empty;
}
