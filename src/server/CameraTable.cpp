// The camera table: 200 records kept compact in accept order, the recursive
// table lock, camera names and their checks, and the listing of the online
// cameras.
#include "qvpark_internal.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

_IPCAMInfo g_ipInfo[QV_MAX_CAMERAS];
std::atomic<int> g_cilentNum{0};
std::atomic<int> g_ComWay{QV_NAME_BY_IP};
SlotExtra g_slotExtra[QV_MAX_CAMERAS];

// ---- table lock ---------------------------------------------------------------
//
// A static mutex (usable from load time, never destroyed: another thread may
// still take it) plus the owner and a depth, so that the owner may lock again
// from a callback.  The depth is touched only by the owner.

static pthread_mutex_t g_ipInfo_mutex = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<uintptr_t> g_tableOwner{0};
static int g_tableDepth = 0;
// Cancellation is held off while this thread holds the table lock; the
// state it had before the outermost lock.
static thread_local CancelOff t_tableCancel;

static uintptr_t ThisThreadTag()
{
    // The address of a thread-local object is unique among living threads.
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
}

int Ipinfo_Mutex_Init() { return 0; }

int Ipinfo_Mutex_Destroy() { return 0; }

int Ipinfo_Mutex_lock()
{
    uintptr_t me = ThisThreadTag();
    if (g_tableOwner.load(std::memory_order_relaxed) == me) {
        ++g_tableDepth;
        return 0;
    }
    Cancel_Disable(&t_tableCancel);
    pthread_mutex_lock(&g_ipInfo_mutex);
    g_tableOwner.store(me, std::memory_order_relaxed);
    g_tableDepth = 1;
    SendChan_ResetOutcome();
    return 0;
}

int Ipinfo_Mutex_unlock()
{
    if (g_tableOwner.load(std::memory_order_relaxed) != ThisThreadTag())
        return -1;  // not ours: unlocking would break the owner
    if (--g_tableDepth == 0) {
        g_tableOwner.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&g_ipInfo_mutex);
        // Frames queued under the lock are waited for without it.
        SendChan_WaitOwn();
        Cancel_Restore(&t_tableCancel);
    }
    return 0;
}

int Ipinfo_Mutex_unlockSent()
{
    Ipinfo_Mutex_unlock();
    return SendChan_Failed() ? QV_ERR_SEND : 0;
}

bool Ipinfo_Mutex_HeldByMe()
{
    return g_tableOwner.load(std::memory_order_relaxed) == ThisThreadTag();
}

int Ipinfo_Mutex_ReleaseAll()
{
    if (!Ipinfo_Mutex_HeldByMe())
        return 0;
    int depth = g_tableDepth;
    g_tableDepth = 0;
    g_tableOwner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_ipInfo_mutex);
    // A callback runs now: its commands wait for their own frames.
    SendChan_SetNoWait(false);
    return depth;
}

void Ipinfo_Mutex_Reacquire(int depth)
{
    if (depth <= 0)
        return;
    pthread_mutex_lock(&g_ipInfo_mutex);
    g_tableOwner.store(ThisThreadTag(), std::memory_order_relaxed);
    g_tableDepth = depth;
    SendChan_SetNoWait(Server_OnReceiveThread());
}

// ---- names ----------------------------------------------------------------------

const char *CameraName(const _IPCAMInfo *record)
{
    if (record == nullptr)
        return "";
    return g_ComWay.load() == QV_NAME_BY_ID ? record->deviceId
                                            : record->ipAddress;
}

// Reads one decimal number the way "%d" of sscanf does on a text made only
// of blanks, full stops and digits: leading blanks skipped, at least one
// digit.  Saturates instead of overflowing.  Returns false when no digit.
static bool ReadNumber(const char *&p, int *value)
{
    while (*p == ' ')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < 100000)
            v = v * 10 + (*p - '0');
        ++p;
    }
    *value = v;
    return true;
}

int CheckIPStr(char *text)
{
    if (text == nullptr)
        return -1;
    size_t len = strnlen(text, 20);
    if (len == 0 || len >= 20)
        return -1;
    char copy[20];
    memcpy(copy, text, len);
    copy[len] = '\0';

    int dots = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = copy[i];
        if (c == '.')
            ++dots;
        else if (c != ' ' && (c < '0' || c > '9'))
            return -1;
    }
    if (dots != 3)
        return -1;

    // "%d.%d.%d.%d": a full stop of the pattern matches only a full stop,
    // trailing text is ignored, an unread value stays -1.
    int v[4] = {-1, -1, -1, -1};
    const char *p = copy;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.')
                break;
            ++p;
        }
        if (!ReadNumber(p, &v[i]))
            break;
    }
    for (int i = 0; i < 4; ++i)
        if (v[i] < 0 || v[i] > 255)
            return -1;
    return 1;
}

int CheckIDStr(char *text)
{
    if (text == nullptr)
        return -1;
    int len = 0;
    for (const char *p = text; *p != '\0'; ++p, ++len) {
        char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return -1;
    }
    return len;
}

int CheckCameraName(const char *name)
{
    char *text = const_cast<char *>(name);  // both checks only read
    return g_ComWay.load() == QV_NAME_BY_IP ? CheckIPStr(text)
                                            : CheckIDStr(text);
}

// ---- lookups ----------------------------------------------------------------------

_IPCAMInfo *GetTargetIPCAMInfo(char *name)
{
    if (name == nullptr)
        return nullptr;
    bool byId = g_ComWay.load() == QV_NAME_BY_ID;
    for (int i = 0; i < QV_MAX_CAMERAS; ++i) {
        _IPCAMInfo *r = &g_ipInfo[i];
        if (r->linkState != QV_LINK_ONLINE || g_slotExtra[i].takenOver)
            continue;   // a replaced record is on its way out
        const char *own = byId ? r->deviceId : r->ipAddress;
        size_t size = byId ? sizeof r->deviceId : sizeof r->ipAddress;
        // A name longer than the member can never equal it.
        if (strnlen(name, size) < size && strncmp(own, name, size) == 0)
            return r;
    }
    return nullptr;
}

extern "C" int getQVCAMinfo(char **names, int count)
{
    if (names == nullptr || count <= 0)
        return -1;
    // Every buffer the caller counted must be there; refuse before writing.
    for (int k = 0; k < count; ++k)
        if (names[k] == nullptr)
            return -1;
    for (int k = 0; k < count; ++k)
        memset(names[k], 0, 16);

    int copied = 0;
    Ipinfo_Mutex_lock();
    for (int i = 0; i < QV_MAX_CAMERAS && copied < count; ++i) {
        const _IPCAMInfo *r = &g_ipInfo[i];
        if (r->linkState != QV_LINK_ONLINE)
            continue;
        const char *name = CameraName(r);
        size_t len = strnlen(name, 15);
        memcpy(names[copied], name, len);
        names[copied][len] = '\0';
        ++copied;
    }
    Ipinfo_Mutex_unlock();
    return copied;
}

// ---- append and remove ----------------------------------------------------------

long long MonotonicUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long long MonotonicMs() { return MonotonicUs() / 1000; }

int Table_Append(int fd, const char *ipText)
{
    int slot = g_cilentNum.load();
    if (slot < 0 || slot >= QV_MAX_CAMERAS)
        return -1;
    _IPCAMInfo *r = &g_ipInfo[slot];
    memset(r, 0, sizeof *r);
    r->linkState = QV_LINK_CONNECTED;
    r->capabilityA = 1;
    r->capabilityB = 2;
    r->socketFd = fd;
    if (ipText != nullptr) {
        size_t len = strnlen(ipText, sizeof r->ipAddress - 1);
        memcpy(r->ipAddress, ipText, len);
        r->ipAddress[len] = '\0';
    }
    memset(&g_slotExtra[slot], 0, sizeof g_slotExtra[slot]);
    int chan = SendChan_Open(fd);
    if (chan < 0) {
        memset(r, 0, sizeof *r);
        return -1;
    }
    g_slotExtra[slot].chan = chan;
    g_slotExtra[slot].chanGen = SendChan_Gen(chan);
    g_slotExtra[slot].lastRxMs = MonotonicMs();
    g_slotExtra[slot].acceptedMs = g_slotExtra[slot].lastRxMs;
    g_cilentNum.store(slot + 1);
    return slot;
}

void Table_RemoveSlot(int i)
{
    int n = g_cilentNum.load();
    if (i < 0 || i >= n || n > QV_MAX_CAMERAS)
        return;
    SendChan_Close(g_slotExtra[i].chan, g_slotExtra[i].chanGen);
    memset(&g_ipInfo[i], 0, sizeof g_ipInfo[i]);
    memset(&g_slotExtra[i], 0, sizeof g_slotExtra[i]);
    for (int k = i + 1; k < n; ++k) {
        g_ipInfo[k - 1] = g_ipInfo[k];
        g_slotExtra[k - 1] = g_slotExtra[k];
    }
    memset(&g_ipInfo[n - 1], 0, sizeof g_ipInfo[n - 1]);
    memset(&g_slotExtra[n - 1], 0, sizeof g_slotExtra[n - 1]);
    g_cilentNum.store(n - 1);
}
