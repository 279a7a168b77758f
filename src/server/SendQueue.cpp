// The send side of every camera connection: frames are written without
// ever blocking under the table lock.
//
// Each table record owns a send channel (a fixed slot of g_sendChan that
// never moves, found through the record's SlotExtra and checked by its
// generation).  A frame is written at once when nothing of the camera is
// queued and the socket takes it; what the socket does not take is queued
// behind, so frames from different threads never interleave.  The queued
// bytes are written by whoever waits for them: the thread that queued them
// waits once it has released the table lock (see SendChan_WaitOwn, called
// by the outermost Ipinfo_Mutex_unlock), the receive loop writes those of
// replies nobody waits for when the socket turns writable.  A queue that
// makes no progress for QV_SEND_TIMEOUT_MS, or a frame that does not fit
// the queue, breaks the channel: its socket is shut down, the receive loop
// removes the camera, and the waiting command returns QV_ERR_SEND.
//
// Lock order: table lock, then the send lock.  The send lock is held only
// for non-blocking socket calls and the queue copy.
#include "qvpark_internal.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

static const int kQueueBytes = 16384;      // several largest frames
static const int kWaitSliceMs = 50;        // a waiter re-checks its channel

struct SendChannel {
    int inUse;
    unsigned int gen;           // changes whenever the slot is given out or freed
    int fd;
    int broken;                 // failed or timed out: the link is shut down
    long long written;          // bytes written to the socket since opened
    long long deadlineMs;       // queued bytes must move by then
    int used;                   // queued bytes
    byte queue[kQueueBytes];
};

static SendChannel g_sendChan[QV_MAX_CAMERAS];
// Per channel: used > 0 or broken, for the receive loop to read without the
// lock, so that a pass over cameras with nothing queued takes no lock per
// camera.  Kept apart from the queues: every pass reads all of them, and
// beside 16 KB queues each would sit on a page of its own.
static std::atomic<int> g_sendAttention[QV_MAX_CAMERAS];
static pthread_mutex_t g_sendMutex = PTHREAD_MUTEX_INITIALIZER;

// Send lock held, after used or broken changed.  A reader that misses a
// change is woken through the receive loop's pipe by the queuing thread.
static void Note(SendChannel *ch)
{
    g_sendAttention[ch - g_sendChan].store(ch->used > 0 || ch->broken,
                                           std::memory_order_relaxed);
}

// Send lock held.  The slot is free, and its old generation invalid.
static void FreeSlot(SendChannel *ch)
{
    ch->inUse = 0;
    ++ch->gen;
    ch->fd = -1;
    ch->used = 0;
    Note(ch);
}

// What this thread waits for once it has released the table lock.
struct SendTicket {
    int chan;
    unsigned int gen;
    long long target;    // written must reach this
    long long deadlineMs;
};
static thread_local SendTicket t_tickets[QV_MAX_CAMERAS];
static thread_local int t_ticketCount = 0;
static thread_local bool t_sendFailed = false;
// The receive loop's own passes queue replies without waiting: it is the
// thread that drains them.
static thread_local bool t_noWait = false;

void SendChan_SetNoWait(bool on) { t_noWait = on; }

// ---- channel slots (table lock held) -----------------------------------------

int SendChan_Open(int fd)
{
    pthread_mutex_lock(&g_sendMutex);
    int found = -1;
    for (int c = 0; c < QV_MAX_CAMERAS && found < 0; ++c)
        if (!g_sendChan[c].inUse)
            found = c;
    if (found >= 0) {
        SendChannel *ch = &g_sendChan[found];
        ch->inUse = 1;
        ++ch->gen;
        ch->fd = fd;
        ch->broken = 0;
        ch->written = 0;
        ch->deadlineMs = 0;
        ch->used = 0;
        Note(ch);
    }
    pthread_mutex_unlock(&g_sendMutex);
    return found;
}

unsigned int SendChan_Gen(int chan)
{
    if (chan < 0 || chan >= QV_MAX_CAMERAS)
        return 0;
    pthread_mutex_lock(&g_sendMutex);
    unsigned int gen = g_sendChan[chan].gen;
    pthread_mutex_unlock(&g_sendMutex);
    return gen;
}

void SendChan_Close(int chan, unsigned int gen)
{
    if (chan < 0 || chan >= QV_MAX_CAMERAS)
        return;
    pthread_mutex_lock(&g_sendMutex);
    SendChannel *ch = &g_sendChan[chan];
    // Before the descriptor is closed: no waiter may write to a number
    // that the next accept reuses.
    if (ch->inUse && ch->gen == gen)
        FreeSlot(ch);
    pthread_mutex_unlock(&g_sendMutex);
}

static SendChannel *Valid(int chan, unsigned int gen)
{
    if (chan < 0 || chan >= QV_MAX_CAMERAS)
        return nullptr;
    SendChannel *ch = &g_sendChan[chan];
    return ch->inUse && ch->gen == gen ? ch : nullptr;
}

// ---- writing (send lock held) ---------------------------------------------------

static void Break(SendChannel *ch)
{
    if (!ch->broken) {
        ch->broken = 1;
        // The receive loop sees the link end and removes the camera.
        if (Server_InOwnProcess() && ch->fd > 0)
            shutdown(ch->fd, SHUT_RDWR);
    }
    ch->used = 0;
    Note(ch);
}

// Writes what the socket takes without waiting.  Returns the bytes written,
// -1 when the socket failed.
static int WriteNow(int fd, const byte *bytes, int length)
{
    int done = 0;
    while (done < length) {
        ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return -1;
    }
    return done;
}

// Moves queued bytes to the socket as far as it takes them.
static void Drain(SendChannel *ch)
{
    if (ch->broken || ch->used == 0)
        return;
    int n = WriteNow(ch->fd, ch->queue, ch->used);
    if (n < 0) {
        Break(ch);
        return;
    }
    if (n > 0) {
        memmove(ch->queue, ch->queue + n, ch->used - n);
        ch->used -= n;
        ch->written += n;
        ch->deadlineMs = MonotonicMs() + QV_SEND_TIMEOUT_MS;
        Note(ch);
    }
}

int SendChan_Write(int chan, unsigned int gen, const byte *frame, int length)
{
    pthread_mutex_lock(&g_sendMutex);
    SendChannel *ch = Valid(chan, gen);
    if (ch == nullptr || ch->broken || ch->fd <= 0) {
        pthread_mutex_unlock(&g_sendMutex);
        t_sendFailed = true;
        return QV_ERR_SEND;
    }
    int done = 0;
    if (ch->used == 0) {
        done = WriteNow(ch->fd, frame, length);
        if (done < 0) {
            Break(ch);
            pthread_mutex_unlock(&g_sendMutex);
            t_sendFailed = true;
            return QV_ERR_SEND;
        }
        ch->written += done;
    }
    int rest = length - done;
    if (rest > 0) {
        if (rest > kQueueBytes - ch->used) {
            // The camera has not taken the frames before this one either.
            Break(ch);
            pthread_mutex_unlock(&g_sendMutex);
            t_sendFailed = true;
            return QV_ERR_SEND;
        }
        if (ch->used == 0)
            ch->deadlineMs = MonotonicMs() + QV_SEND_TIMEOUT_MS;
        memcpy(ch->queue + ch->used, frame + done, rest);
        ch->used += rest;
        Note(ch);
        long long target = ch->written + ch->used;
        if (!t_noWait) {
            // One ticket per channel: the latest frame's end covers the
            // earlier ones.
            int k = 0;
            while (k < t_ticketCount &&
                   !(t_tickets[k].chan == chan && t_tickets[k].gen == gen))
                ++k;
            if (k == t_ticketCount && k < QV_MAX_CAMERAS)
                ++t_ticketCount;
            if (k < QV_MAX_CAMERAS) {
                t_tickets[k].chan = chan;
                t_tickets[k].gen = gen;
                t_tickets[k].target = target;
                t_tickets[k].deadlineMs = MonotonicMs() + QV_SEND_TIMEOUT_MS;
            }
        }
        pthread_mutex_unlock(&g_sendMutex);
        Server_WakeReceiveLoop();   // it watches the socket for room now
        return 0;
    }
    pthread_mutex_unlock(&g_sendMutex);
    return 0;
}

// ---- waiting (no library lock held) -----------------------------------------

static bool WaitTicket(const SendTicket &t)
{
    for (;;) {
        pthread_mutex_lock(&g_sendMutex);
        SendChannel *ch = Valid(t.chan, t.gen);
        if (ch == nullptr || ch->broken) {
            pthread_mutex_unlock(&g_sendMutex);
            return false;
        }
        Drain(ch);
        if (ch->written >= t.target) {
            pthread_mutex_unlock(&g_sendMutex);
            return true;
        }
        long long now = MonotonicMs();
        if (ch->broken || now >= t.deadlineMs || now >= ch->deadlineMs) {
            Break(ch);
            pthread_mutex_unlock(&g_sendMutex);
            Server_WakeReceiveLoop();
            return false;
        }
        int fd = ch->fd;
        long long left = t.deadlineMs - now;
        pthread_mutex_unlock(&g_sendMutex);
        // The descriptor stays open while the channel is valid; a removal
        // closes the channel first and the next slice sees it.
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs));
    }
}

void SendChan_WaitOwn()
{
    bool ok = true;
    for (int k = 0; k < t_ticketCount; ++k)
        if (!WaitTicket(t_tickets[k]))
            ok = false;
    t_ticketCount = 0;
    if (!ok)
        t_sendFailed = true;
}

void SendChan_ResetOutcome() { t_sendFailed = false; }

void SendChan_NoteFailure() { t_sendFailed = true; }

void SendChan_ResetAll()
{
    pthread_mutex_lock(&g_sendMutex);
    for (int c = 0; c < QV_MAX_CAMERAS; ++c) {
        SendChannel *ch = &g_sendChan[c];
        if (ch->inUse)
            FreeSlot(ch);
    }
    pthread_mutex_unlock(&g_sendMutex);
}

bool SendChan_Failed() { return t_sendFailed; }

// ---- the receive loop (table lock held) --------------------------------------

bool SendChan_NeedsService(int chan)
{
    return chan >= 0 && chan < QV_MAX_CAMERAS &&
           g_sendAttention[chan].load(std::memory_order_relaxed) != 0;
}

bool SendChan_Pending(int chan, unsigned int gen)
{
    pthread_mutex_lock(&g_sendMutex);
    SendChannel *ch = Valid(chan, gen);
    bool pending = ch != nullptr && !ch->broken && ch->used > 0;
    pthread_mutex_unlock(&g_sendMutex);
    return pending;
}

bool SendChan_Service(int chan, unsigned int gen, bool writable, long long now)
{
    pthread_mutex_lock(&g_sendMutex);
    SendChannel *ch = Valid(chan, gen);
    if (ch == nullptr) {
        pthread_mutex_unlock(&g_sendMutex);
        return false;
    }
    if (writable)
        Drain(ch);
    if (!ch->broken && ch->used > 0 && now >= ch->deadlineMs)
        Break(ch);
    bool broken = ch->broken != 0;
    pthread_mutex_unlock(&g_sendMutex);
    return broken;
}
