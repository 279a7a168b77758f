// Which cameras may connect.  Any host on the camera network can open the
// camera port, announce itself and receive the gate commands meant for a
// camera; a site that knows its cameras lists their addresses (or
// networks) and, naming by ID, their device IDs.  A connection from any
// other address is closed as soon as it is accepted, before it has a
// record; an ID not listed is refused at its D frame.
//
// A refused host may retry many times a second: each refusal is reported
// (log line and link event) at most once per address and minute, with the
// number of refusals not reported since.
#include "qvpark_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace {

const int kMaxItems = 256;
const long long kReportEveryMs = 60000;
const int kReportSlots = 64;
const size_t kIdSize = sizeof(static_cast<_IPCAMInfo *>(nullptr)->deviceId);

struct Network {
    uint32_t net;    // host order
    uint32_t mask;
};

struct AllowList {
    int networks;
    Network net[kMaxItems];
    int ids;
    char id[kMaxItems][kIdSize];
};

struct Reported {
    uint32_t address;    // host order; 0 free
    long long lastMs;
    unsigned int quiet;  // refusals since, not reported
};

// Guards the list and the report table; a leaf lock (nothing is called
// while it is held).
std::mutex g_allowMutex;
AllowList g_allow;
Reported g_reported[kReportSlots];

bool IsSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One item into the list: an address, a network or an ID.
bool AddItem(AllowList *list, const char *item)
{
    char text[32];
    size_t n = strlen(item);
    if (n == 0 || n >= sizeof text)
        return false;
    memcpy(text, item, n + 1);
    char *slash = strchr(text, '/');
    int bits = 32;
    if (slash != nullptr) {
        *slash = '\0';
        char *end = nullptr;
        long b = strtol(slash + 1, &end, 10);
        if (slash[1] == '\0' || *end != '\0' || b < 0 || b > 32)
            return false;
        bits = static_cast<int>(b);
    }
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) == 1) {
        if (list->networks == kMaxItems)
            return false;
        uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
        list->net[list->networks].mask = mask;
        list->net[list->networks].net = ntohl(a.s_addr) & mask;
        ++list->networks;
        return true;
    }
    if (slash != nullptr || n >= kIdSize || CheckIDStr(text) <= 0 ||
        list->ids == kMaxItems)
        return false;
    memcpy(list->id[list->ids++], text, n + 1);
    return true;
}

// 0, -1 a bad item, -4 too many items.
int Parse(const char *text, AllowList *list)
{
    memset(list, 0, sizeof *list);
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (*p != '\0') {
        while (*p != '\0' && IsSeparator(*p))
            ++p;
        const char *start = p;
        while (*p != '\0' && !IsSeparator(*p))
            ++p;
        if (p == start)
            break;
        if (list->networks + list->ids == kMaxItems)
            return -4;
        char item[32];
        size_t n = static_cast<size_t>(p - start);
        if (n >= sizeof item)
            return -1;
        memcpy(item, start, n);
        item[n] = '\0';
        if (!AddItem(list, item))
            return -1;
    }
    return 0;
}

int Install(const char *text)
{
    static AllowList parsed;   // large; built under the lock
    std::lock_guard<std::mutex> guard(g_allowMutex);
    int r = Parse(text, &parsed);
    if (r == 0) {
        g_allow = parsed;
        memset(g_reported, 0, sizeof g_reported);
    }
    return r;
}

// Whether this refusal is reported; *quiet the refusals since the last.
bool Report(uint32_t address, unsigned int *quiet)
{
    long long now = MonotonicMs();
    Reported *oldest = &g_reported[0];
    for (Reported &r : g_reported) {
        if (r.address == address && r.lastMs != 0) {
            if (now - r.lastMs < kReportEveryMs) {
                ++r.quiet;
                return false;
            }
            *quiet = r.quiet;
            r.lastMs = now;
            r.quiet = 0;
            return true;
        }
        if (r.lastMs < oldest->lastMs)
            oldest = &r;
    }
    oldest->address = address;
    oldest->lastMs = now;
    oldest->quiet = 0;
    *quiet = 0;
    return true;
}

void LogRefusal(const char *what, unsigned int quiet)
{
    if (quiet > 0)
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                 "%s: 不在允许的摄像机列表中,连接已关闭(此前一分钟内另有%u次)\n",
                 what, quiet);
    else
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                 "%s: 不在允许的摄像机列表中,连接已关闭\n", what);
}

}  // namespace

bool CameraAllow_RefuseAddress(int fd, const struct sockaddr_in &peer)
{
    uint32_t address = ntohl(peer.sin_addr.s_addr);
    bool allowed = true;
    bool report = false;
    unsigned int quiet = 0;
    {
        std::lock_guard<std::mutex> guard(g_allowMutex);
        if (g_allow.networks > 0) {
            allowed = false;
            for (int i = 0; i < g_allow.networks && !allowed; ++i)
                allowed = (address & g_allow.net[i].mask) == g_allow.net[i].net;
        }
        if (!allowed)
            report = Report(address, &quiet);
    }
    if (allowed)
        return false;
    close(fd);
    if (report) {
        char ipText[16] = "";
        inet_ntop(AF_INET, &peer.sin_addr, ipText, sizeof ipText);
        LogRefusal(ipText, quiet);
        LinkEvent_Post(QV_EVENT_REFUSED, QV_REASON_NOT_ALLOWED, ipText, ipText, "");
    }
    return true;
}

bool CameraAllow_RefuseId(_IPCAMInfo *camera, const char *id)
{
    if (g_ComWay.load() != QV_NAME_BY_ID)
        return false;
    bool allowed = true;
    bool report = false;
    unsigned int quiet = 0;
    {
        std::lock_guard<std::mutex> guard(g_allowMutex);
        if (g_allow.ids > 0) {
            allowed = false;
            for (int i = 0; i < g_allow.ids && !allowed; ++i)
                allowed = strncmp(g_allow.id[i], id, kIdSize) == 0;
        }
        if (!allowed) {
            struct in_addr a;
            uint32_t address =
                inet_pton(AF_INET, camera->ipAddress, &a) == 1 ? ntohl(a.s_addr) : 0;
            report = Report(address, &quiet);
        }
    }
    if (allowed)
        return false;
    camera->linkState = QV_LINK_REFUSED;
    if (report) {
        char what[64];
        snprintf(what, sizeof what, "%s ID(%.11s)", camera->ipAddress, id);
        LogRefusal(what, quiet);
        LinkEvent_Ended(camera, QV_REASON_NOT_ALLOWED);
    } else {
        SlotExtra *x = SlotExtraOf(camera);
        if (x != nullptr)
            x->linkAnnounced = kLinkEnded;   // counted, not reported again
    }
    // Closed at once: the receive loop removes the record at its end.
    shutdown(camera->socketFd, SHUT_RDWR);
    return true;
}

extern "C" int qvparkCameraAllowed(const char *address, const char *id)
{
    struct in_addr a;
    bool haveAddress = address != nullptr && inet_pton(AF_INET, address, &a) == 1;
    bool haveId = id != nullptr && id[0] != '\0' && g_ComWay.load() == QV_NAME_BY_ID;
    std::lock_guard<std::mutex> guard(g_allowMutex);
    if (haveAddress && g_allow.networks > 0) {
        uint32_t host = ntohl(a.s_addr);
        bool in = false;
        for (int i = 0; i < g_allow.networks && !in; ++i)
            in = (host & g_allow.net[i].mask) == g_allow.net[i].net;
        if (!in)
            return 0;
    }
    if (haveId && g_allow.ids > 0) {
        for (int i = 0; i < g_allow.ids; ++i)
            if (strncmp(g_allow.id[i], id, kIdSize) == 0)
                return 1;
        return 0;
    }
    return 1;
}

extern "C" int qvparkSetCameraAllowList(const char *list)
{
    int r = Install(list);
    SysErr_Set(r == 0 ? 0 : EINVAL);
    if (r == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "允许的摄像机列表:%.200s\n",
                 list != nullptr && list[0] != '\0' ? list : "(全部)");
    else
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                 "允许的摄像机列表无效(返回值 %d),原列表不变:%.200s\n", r, list);
    return r;
}

void CameraAllow_ApplyEnvironment()
{
    const char *v = getenv("QVPARK_CAMERA_ALLOW");
    if (v == nullptr)
        return;
    if (Install(v) != 0)
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "环境变量%s的值无效,已忽略:%s\n",
                 "QVPARK_CAMERA_ALLOW", v);
    else
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "允许的摄像机列表:%.200s\n",
                 v[0] != '\0' ? v : "(全部)");
}
