// Who may take the place of a camera that holds a record: a new connection
// from its address (naming by address, or beyond the per-address bound when
// naming by ID) or a new announcement of its ID.
//
// An online record is never displaced on a guess.  Its link is asked for
// proof of life (a version request, which every camera answers); any bytes
// from it within kProbeWindowMs keep it, and the newcomer is refused.  A
// link that breaks meanwhile (a rebooted camera's stack answers the request
// with a reset) or stays mute for the window is taken over.  The newcomer
// waits for the verdict without being read: a new connection is parked
// here, a D frame goes unanswered until then.  The acceptor only parks;
// the probes and verdicts run in the receive loop's passes.
//
// A record that is not online (handshake under way, or refused) gives way
// when it has been silent kSilentMs with nothing unread, as before.
#include "qvpark_internal.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const long long kProbeWindowMs = 2500;
static const long long kSilentMs = 5000;
// Naming by ID: connections from one address (cameras behind one NAT).
static const int kMaxPerAddress = 16;
// New connections waiting for a verdict, all addresses together.
static const int kMaxParked = 32;

namespace {

struct Parked {
    int fd;
    char ip[16];
    unsigned int target;   // linkSerial of the record it claims
    bool byIp;             // the naming mode when it came
};

Parked g_parked[kMaxParked];   // table lock
int g_parkedCount = 0;
unsigned int g_nextSerial = 0;
// A probe or a claim may be under way: the passes look (most never need to).
bool g_busy = false;

int SlotOfSerial(unsigned int serial)
{
    if (serial == 0)
        return -1;
    int n = g_cilentNum.load();
    for (int i = 0; i < n; ++i)
        if (g_slotExtra[i].linkSerial == serial)
            return i;
    return -1;
}

bool SameAddress(int i, const char *ip)
{
    return strncmp(g_ipInfo[i].ipAddress, ip, sizeof g_ipInfo[i].ipAddress) == 0;
}

// Bytes from the link wait unread (its end or an error is no answer).
bool AnswerWaiting(int fd)
{
    if (fd <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void AskForProof(int i)
{
    SlotExtra &x = g_slotExtra[i];
    if (x.probeSentMs == 0)
        x.probeWanted = 1;
    g_busy = true;
    Server_WakeReceiveLoop();
}

void Refuse(int fd, const char *ip, bool byIp)
{
    if (byIp)
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                 "%s: second connection refused, the first is live\n", ip);
    else
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER,
                 "%s: more than %d connections from one address refused\n", ip,
                 kMaxPerAddress);
    LinkEvent_Post(QV_EVENT_REFUSED, byIp ? QV_REASON_DUPLICATE : QV_REASON_LIMIT,
                   ip, ip, "");
    close(fd);
}

// Live records from ip (not on their way out), and the one a newcomer
// would claim: the quietest online one in *online, the quietest other in
// *other.
int CountFrom(const char *ip, int *online, int *other)
{
    *online = *other = -1;
    int same = 0;
    int n = g_cilentNum.load();
    for (int i = 0; i < n; ++i) {
        if (g_slotExtra[i].takenOver || !SameAddress(i, ip))
            continue;
        ++same;
        int *pick = g_ipInfo[i].linkState == QV_LINK_ONLINE ? online : other;
        if (*pick < 0 || g_slotExtra[i].lastRxMs < g_slotExtra[*pick].lastRxMs)
            *pick = i;
    }
    return same;
}

void Park(int fd, const char *ip, bool byIp, int target)
{
    SlotExtra &x = g_slotExtra[target];
    // One newcomer per record: a later one is the likelier live one.
    for (int k = 0; k < g_parkedCount; ++k) {
        if (g_parked[k].target == x.linkSerial) {
            Refuse(g_parked[k].fd, g_parked[k].ip, g_parked[k].byIp);
            g_parked[k].fd = fd;
            g_parked[k].byIp = byIp;
            AskForProof(target);
            return;
        }
    }
    if (g_parkedCount == kMaxParked) {
        Refuse(fd, ip, byIp);
        return;
    }
    Parked &p = g_parked[g_parkedCount++];
    p.fd = fd;
    snprintf(p.ip, sizeof p.ip, "%s", ip);
    p.target = x.linkSerial;
    p.byIp = byIp;
    WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
             "%s: new connection claims a live link, asking it for proof of life\n", ip);
    AskForProof(target);
}

// The verdict on record i's probe: 1 it answered, -1 it did not within the
// window (it is marked to be removed), 0 not yet.
int Verdict(int i, long long now)
{
    SlotExtra &x = g_slotExtra[i];
    if (x.takenOver)
        return -1;
    if (x.probeSentMs == 0)
        return 0;
    if (x.bytesIn != x.probeBytesIn || AnswerWaiting(g_ipInfo[i].socketFd))
        return 1;
    if (now - x.probeSentMs < kProbeWindowMs)
        return 0;
    x.takenOver = 1;   // the receive loop removes it in this pass
    Server_WakeReceiveLoop();   // and the next pass admits the claimant
    return -1;
}

// A parked connection whose claim is free now: appended when the table
// still has room for it, else refused.
void Admit(const Parked &p)
{
    int online, other;
    int same = CountFrom(p.ip, &online, &other);
    bool byIp = g_ComWay.load() == QV_NAME_BY_IP;
    if (same >= (byIp ? 1 : kMaxPerAddress)) {
        Refuse(p.fd, p.ip, byIp);
        return;
    }
    if (g_cilentNum.load() > QV_MAX_CAMERAS - 1) {
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER, "客户端连接上限超过%d台\n",
                 QV_MAX_CAMERAS);
        LinkEvent_Post(QV_EVENT_REFUSED, QV_REASON_LIMIT, p.ip, p.ip, "");
        close(p.fd);
        return;
    }
    int slot = Table_Append(p.fd, p.ip);
    if (slot < 0) {
        close(p.fd);
        return;
    }
    TakeOver_Appended(slot);
    Server_WakeReceiveLoop();
}

}  // namespace

void TakeOver_Appended(int slot)
{
    if (slot >= 0 && slot < QV_MAX_CAMERAS) {
        if (++g_nextSerial == 0)
            ++g_nextSerial;
        g_slotExtra[slot].linkSerial = g_nextSerial;
    }
}

int TakeOver_NewConnection(int fd, const char *ip)
{
    bool byIp = g_ComWay.load() == QV_NAME_BY_IP;
    int online, other;
    int same = CountFrom(ip, &online, &other);
    if (same < (byIp ? 1 : kMaxPerAddress))
        return kTakeOverAdmit;
    // A dead handshake gives way at once; a live camera only to proof.
    if (other >= 0 && Server_TakeOverIfSilent(other))
        return kTakeOverAdmit;
    if (online >= 0) {
        Park(fd, ip, byIp, online);
        return kTakeOverParked;
    }
    Refuse(fd, ip, byIp);
    return kTakeOverRefused;
}

bool TakeOver_ClaimId(_IPCAMInfo *camera, int holder, const Packet *d, const char *id)
{
    SlotExtra *x = SlotExtraOf(camera);
    if (x == nullptr || holder < 0 || holder >= g_cilentNum.load() ||
        &g_ipInfo[holder] == camera || g_slotExtra[holder].takenOver)
        return false;
    x->idClaimTarget = g_slotExtra[holder].linkSerial;
    x->idClaimStamp = d->timeStamp;
    x->idClaimCount = d->packetCount;
    x->idClaimIndex = d->packetIndex;
    snprintf(x->idClaim, sizeof x->idClaim, "%s", id);
    WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
             "%s: ID(%s) claimed from %s, asking its link for proof of life\n",
             g_ipInfo[holder].ipAddress, id, camera->ipAddress);
    AskForProof(holder);
    return true;
}

bool TakeOver_IsProbeAnswer(_IPCAMInfo *camera)
{
    SlotExtra *x = SlotExtraOf(camera);
    if (x == nullptr || x->probeAnswerUntilMs == 0)
        return false;
    bool due = MonotonicMs() <= x->probeAnswerUntilMs;
    x->probeAnswerUntilMs = 0;
    return due;
}

int TakeOver_WaitMs(int longest)
{
    if (!g_busy)
        return longest;
    long long now = MonotonicMs();
    long long wait = longest;
    int n = g_cilentNum.load();
    for (int i = 0; i < n; ++i) {
        const SlotExtra &x = g_slotExtra[i];
        if (x.probeWanted)
            return 0;
        if (x.probeSentMs != 0) {
            long long left = x.probeSentMs + kProbeWindowMs - now;
            if (left < wait)
                wait = left < 0 ? 0 : left;
        }
    }
    return static_cast<int>(wait);
}

void TakeOver_Service()
{
    if (!g_busy)
        return;
    const long long now = MonotonicMs();
    int n = g_cilentNum.load();
    for (int i = 0; i < n; ++i) {
        SlotExtra &x = g_slotExtra[i];
        if (!x.probeWanted)
            continue;
        x.probeWanted = 0;
        Packet probe;
        MakePacketData(&probe, NextTimeStamp(), 0x56, 1, 0, 0, nullptr);
        SendPacketData(&probe, &g_ipInfo[i]);
        x.probeSentMs = now > 0 ? now : 1;
        x.probeBytesIn = x.bytesIn;
        x.probeAnswerUntilMs = now + 2 * kProbeWindowMs;
    }

    for (int k = 0; k < g_parkedCount;) {
        Parked p = g_parked[k];
        int i = SlotOfSerial(p.target);
        int v = i < 0 ? -1 : Verdict(i, now);
        if (v == 0 || (i >= 0 && v < 0)) {
            ++k;   // undecided, or the dead link is still to be removed
            continue;
        }
        g_parked[k] = g_parked[--g_parkedCount];
        if (v > 0)
            Refuse(p.fd, p.ip, p.byIp);
        else
            Admit(p);
    }

    n = g_cilentNum.load();
    for (int c = 0; c < n; ++c) {
        SlotExtra &x = g_slotExtra[c];
        if (x.idClaimTarget == 0)
            continue;
        _IPCAMInfo *camera = &g_ipInfo[c];
        int i = SlotOfSerial(x.idClaimTarget);
        int v = i < 0 ? -1 : Verdict(i, now);
        if (camera->linkState == QV_LINK_REFUSED || x.takenOver) {
            x.idClaimTarget = 0;
            continue;
        }
        if (v == 0 || (i >= 0 && v < 0))
            continue;
        x.idClaimTarget = 0;
        char id[sizeof x.idClaim];
        memcpy(id, x.idClaim, sizeof id);
        id[sizeof id - 1] = '\0';
        if (v > 0) {
            D_RefuseDuplicate(camera, id);
        } else {
            // The holder is gone: the D frame is taken now, as if it had
            // just come.
            Packet d;
            MakePacketData(&d, x.idClaimStamp, 0x44,
                           static_cast<unsigned short>(x.idClaimCount),
                           static_cast<unsigned short>(x.idClaimIndex),
                           static_cast<unsigned short>(strlen(id)),
                           reinterpret_cast<byte *>(id));
            D_Command(&d, camera);
        }
    }

    // A record that proved itself needs no probe until the next claim.
    bool outstanding = g_parkedCount > 0;
    n = g_cilentNum.load();
    for (int i = 0; i < n; ++i) {
        SlotExtra &x = g_slotExtra[i];
        if (x.probeSentMs != 0 && !x.takenOver && Verdict(i, now) > 0)
            x.probeSentMs = 0;
        if (x.probeSentMs != 0 || x.probeWanted || x.idClaimTarget != 0)
            outstanding = true;
    }
    g_busy = outstanding;
}

void TakeOver_CloseParked()
{
    for (int k = 0; k < g_parkedCount; ++k)
        close(g_parked[k].fd);
    g_parkedCount = 0;
    g_busy = false;
}
