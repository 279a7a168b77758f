// Link events: a camera came online, went offline, or its connection was
// refused.  Posted from wherever the library notices (any thread, any lock),
// queued, then logged and handed to the application with no lock held.
#include "qvpark_internal.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <pthread.h>

namespace {

struct QueuedEvent {
    int event;
    int reason;
    char camera[16];
    char address[16];
    char version[20];
};

// Far more than 200 cameras can produce between two passes of the loop.
const int kQueueSize = 1024;

// Guards the queue and the callback; a leaf lock, never held while
// anything else is called.  A plain mutex, so that a forked child can make
// it afresh.
pthread_mutex_t g_linkMutex = PTHREAD_MUTEX_INITIALIZER;

QueuedEvent g_queue[kQueueSize];
int g_head = 0;        // oldest event
int g_count = 0;
unsigned int g_lost = 0;   // events that found the queue full
// Events or losses wait: read without the lock by the receive loop's pass
// end, which a posting thread wakes after it has queued.
std::atomic<int> g_waiting{0};
qvparkLinkEventFun g_callback = nullptr;
void *g_user = nullptr;

thread_local bool t_delivering = false;

void CopyText(char *out, size_t size, const char *text)
{
    size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
    if (n > 0)
        memcpy(out, text, n);
    out[n] = '\0';
}

const char *EventText(int event)
{
    switch (event) {
    case QV_EVENT_ONLINE: return "上线";
    case QV_EVENT_OFFLINE: return "下线";
    case QV_EVENT_REFUSED: return "被拒绝";
    default: return "未知";
    }
}

const char *ReasonText(int reason)
{
    switch (reason) {
    case QV_REASON_HANDSHAKE: return "handshake";
    case QV_REASON_CLOSED: return "closed";
    case QV_REASON_SILENT: return "silent";
    case QV_REASON_TAKEN_OVER: return "taken over";
    case QV_REASON_SEND_FAILED: return "send failed";
    case QV_REASON_SERVER_STOPPED: return "server stopped";
    case QV_REASON_DUPLICATE: return "duplicate";
    case QV_REASON_LIMIT: return "limit";
    case QV_REASON_HANDSHAKE_TIMEOUT: return "handshake timeout";
    case QV_REASON_VERSION: return "version";
    case QV_REASON_NOT_ALLOWED: return "not allowed";
    default: return "unknown";
    }
}

// The name an event carries: the camera's name, its address while it has
// none (before a handshake in naming mode 2).
const char *EventName(const _IPCAMInfo *record)
{
    const char *name = CameraName(record);
    return name[0] != '\0' ? name : record->ipAddress;
}

}  // namespace

void LinkEvent_Post(int event, int reason, const char *camera,
                    const char *address, const char *version)
{
    // Logged when noticed, not when delivered: the log then keeps the order
    // of what happened, whatever the callback does.
    QueuedEvent line;
    line.event = event;
    line.reason = reason;
    CopyText(line.camera, sizeof line.camera, camera);
    CopyText(line.address, sizeof line.address, address);
    CopyText(line.version, sizeof line.version, version);
    WriteLog(event == QV_EVENT_REFUSED ? QV_LOG_WARN : QV_LOG_INFO,
             QV_SENDER_SERVER, "%s链路事件:%s,原因:%s(%d),地址:%s,版本:%s\n",
             line.camera, EventText(event), ReasonText(reason), reason,
             line.address, line.version);
    pthread_mutex_lock(&g_linkMutex);
    if (g_count == kQueueSize) {
        ++g_lost;
    } else {
        QueuedEvent &e = g_queue[(g_head + g_count) % kQueueSize];
        e.event = event;
        e.reason = reason;
        CopyText(e.camera, sizeof e.camera, camera);
        CopyText(e.address, sizeof e.address, address);
        CopyText(e.version, sizeof e.version, version);
        ++g_count;
    }
    g_waiting.store(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_linkMutex);
    if (!Server_OnReceiveThread())
        Server_WakeReceiveLoop();
}

static void PostFor(const _IPCAMInfo *record, int event, int reason)
{
    // A version text may fill its member without a terminator.
    char version[sizeof record->versionText + 1];
    memcpy(version, record->versionText, sizeof record->versionText);
    version[sizeof record->versionText] = '\0';
    LinkEvent_Post(event, reason, EventName(record), record->ipAddress, version);
}

void LinkEvent_Online(_IPCAMInfo *record)
{
    SlotExtra *x = SlotExtraOf(record);
    if (x == nullptr || x->linkAnnounced != kLinkNone)
        return;
    x->linkAnnounced = kLinkOnline;
    x->onlineSince = static_cast<unsigned int>(time(nullptr));
    PostFor(record, QV_EVENT_ONLINE, QV_REASON_HANDSHAKE);
}

void LinkEvent_Ended(_IPCAMInfo *record, int reason)
{
    SlotExtra *x = SlotExtraOf(record);
    if (x == nullptr || x->linkAnnounced == kLinkEnded)
        return;
    int event = x->linkAnnounced == kLinkOnline ? QV_EVENT_OFFLINE
                                                : QV_EVENT_REFUSED;
    x->linkAnnounced = kLinkEnded;
    PostFor(record, event, reason);
}

bool LinkEvent_BeforeOnline(const _IPCAMInfo *record)
{
    int slot = SlotIndexOf(record);
    return g_ComWay.load() == QV_NAME_BY_ID && slot >= 0 &&
           g_slotExtra[slot].linkAnnounced != kLinkOnline;
}

void LinkEvent_Deliver()
{
    if (t_delivering || Ipinfo_Mutex_HeldByMe())
        return;
    if (!Server_OnReceiveThread() && !Server_InStopCall())
        return;
    if (g_waiting.load(std::memory_order_relaxed) == 0)
        return;
    t_delivering = true;
    for (;;) {
        QueuedEvent e;
        qvparkLinkEventFun callback;
        void *user;
        unsigned int lost;
        pthread_mutex_lock(&g_linkMutex);
        lost = g_lost;
        g_lost = 0;
        bool empty = g_count == 0;
        if (empty)
            g_waiting.store(0, std::memory_order_relaxed);
        if (!empty) {
            e = g_queue[g_head];
            g_head = (g_head + 1) % kQueueSize;
            --g_count;
        } else {
            e.event = 0;
        }
        callback = g_callback;
        user = g_user;
        pthread_mutex_unlock(&g_linkMutex);
        if (empty && lost == 0)
            break;
        if (lost > 0)
            WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                     "链路事件队列已满,丢失%u个事件\n", lost);
        if (e.event == 0)
            continue;
        if (callback == nullptr)
            continue;
        qvparkLinkEvent ev;
        ev.size = static_cast<int>(sizeof ev);
        ev.event = e.event;
        ev.reason = e.reason;
        ev.camera = e.camera;
        ev.address = e.address;
        ev.version = e.version;
        callback(&ev, user);
    }
    t_delivering = false;
}

extern "C" int qvparkSetLinkEventCallback(qvparkLinkEventFun callback,
                                          void *user)
{
    pthread_mutex_lock(&g_linkMutex);
    g_callback = callback;
    g_user = user;
    pthread_mutex_unlock(&g_linkMutex);
    return 0;
}

void LinkEvent_ForgetInChild()
{
    // A parent thread may have held the lock at the fork.
    pthread_mutex_init(&g_linkMutex, nullptr);
    g_head = g_count = 0;
    g_lost = 0;
    g_waiting.store(0, std::memory_order_relaxed);
}
