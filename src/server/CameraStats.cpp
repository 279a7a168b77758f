// Per-camera statistics for the application: link state, online time,
// traffic and the counters the handlers keep in the slot's extra state.
#include "qvpark_internal.h"

#include <string.h>

// A record of that name: the online one first, else any record whose name
// or address text it is (a camera still connecting, or refused).
static int FindStatsSlot(const char *camera)
{
    int n = g_cilentNum.load();
    int any = -1;
    for (int i = 0; i < n && i < QV_MAX_CAMERAS; ++i) {
        const _IPCAMInfo *r = &g_ipInfo[i];
        bool named = strncmp(CameraName(r), camera, 16) == 0 ||
                     strncmp(r->ipAddress, camera, sizeof r->ipAddress) == 0;
        if (!named)
            continue;
        if (r->linkState == QV_LINK_ONLINE)
            return i;
        if (any < 0)
            any = i;
    }
    return any;
}

extern "C" int qvparkGetCameraStats(const char *camera, qvparkCameraStats *stats)
{
    if (camera == nullptr || stats == nullptr || stats->size < 8)
        return -1;
    if (camera[0] == '\0')
        return -2;
    qvparkCameraStats s;
    memset(&s, 0, sizeof s);
    Ipinfo_Mutex_lock();
    int i = FindStatsSlot(camera);
    if (i < 0) {
        Ipinfo_Mutex_unlock();
        return -2;
    }
    const _IPCAMInfo *r = &g_ipInfo[i];
    const SlotExtra &x = g_slotExtra[i];
    s.linkState = r->linkState;
    memcpy(s.address, r->ipAddress, sizeof s.address - 1);
    memcpy(s.version, r->versionText, sizeof s.version - 1);
    s.onlineSince = r->linkState == QV_LINK_ONLINE ? x.onlineSince : 0;
    long long age = MonotonicMs() - x.lastRxMs;
    s.lastRxAgeMs = age < 0 ? 0 : age > 0xFFFFFFFFLL ? 0xFFFFFFFFu
                                                     : static_cast<unsigned int>(age);
    s.bytesIn = x.bytesIn;
    s.bytesOut = x.bytesOut;
    s.framesIn = x.framesIn;
    s.badFrames = x.badFrames;
    s.platesDelivered = x.platesDelivered;
    s.piecesRerequested = x.piecesRerequested;
    s.commandsSent = x.commandsSent;
    s.commandsFailed = x.commandsFailed;
    s.whiteListState = r->whiteListState;
    s.whiteListProgress = r->whiteListProgress;
    Ipinfo_Mutex_unlock();

    unsigned int room = stats->size < sizeof s ? stats->size
                                               : static_cast<unsigned int>(sizeof s);
    s.size = room;
    memcpy(stats, &s, room);
    return 0;
}
