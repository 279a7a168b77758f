// The library's internal interface: camera table (src/server/CameraTable.cpp).
// Nothing here is exported.
#ifndef QVPARK_SERVER_CAMERATABLE_H
#define QVPARK_SERVER_CAMERATABLE_H

#include "qvpark.h"
#include "server/LinkEvents.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

//
// Locking scheme ("record validity"):
//  * One table lock guards every record of g_ipInfo.  It is recursive for its
//    owner thread (a callback may call exported functions that lock again).
//  * The acceptor holds it while it appends; the receive thread holds it
//    while it handles the bytes of a camera (DealCommand and every handler)
//    and while it removes a record; every exported function holds it from the
//    look-up of a camera until its frame has been written or queued on the
//    camera's send channel (src/server/SendQueue.cpp).  So a record never
//    moves while anyone uses it, a command reaches only the camera it named,
//    and frames from different threads never interleave on one socket.
//  * Nothing that can block is done under it: sockets are written without
//    waiting (what waits is waited for after the outermost unlock, by the
//    channel), console lines are queued, and at most one log line is
//    written while it is held.
//  * The lock is never held while the application is called back: call sites
//    wrap each callback in Ipinfo_Mutex_ReleaseAll / Ipinfo_Mutex_Reacquire.
//    During the callback the receive thread's record stays where it is,
//    because only the receive thread removes or moves records.
//  * Lock order: table lock, then settings lock or log lock.  Never take the
//    table lock while holding either of those.
extern _IPCAMInfo g_ipInfo[QV_MAX_CAMERAS];
extern std::atomic<int> g_cilentNum;   // changed only under the table lock
extern std::atomic<int> g_ComWay;      // 1 by IP text, 2 by device ID

// White-list import of a slot (src/whitelist/WhiteListTransfer.cpp).  The
// record's whiteListFile stays null: the list is held in memory.
struct WhiteListCopy;
struct WhiteListSlot {
    WhiteListCopy *list;  // bytes of the import under way (state 1 or 2)
    int removing;         // the record is being removed: no new import
};

// Per-slot state that is not part of the public record.  Moves together
// with its record on removal; cleared with it.
struct SlotExtra {
    long long lastRxMs;   // monotonic ms of the last bytes received
    int sendBroken;       // a send failed or timed out: connection shut down
    int chan;             // send channel (src/server/SendQueue.cpp)
    unsigned int chanGen; // its generation when the record got it
    long long acceptedMs; // monotonic ms of the accept (handshake limit)
    int takenOver;        // a new connection replaces it: remove it
    // Proof of life asked of it because a new connection claims its place
    // (src/server/TakeOver.cpp).
    unsigned int linkSerial;      // tells this link from any later one
    int probeWanted;              // a claim waits: send the probe
    long long probeSentMs;        // when it was sent; 0 none under way
    unsigned long long probeBytesIn;   // bytesIn then: more is an answer
    long long probeAnswerUntilMs; // its V answer is swallowed until then
    // Naming by ID: this record announced an ID that a live record holds;
    // its D frame waits for the verdict on that record.
    unsigned int idClaimTarget;   // linkSerial of that record; 0 none
    unsigned int idClaimStamp;    // the D frame, to answer it later
    unsigned int idClaimCount;
    unsigned int idClaimIndex;
    char idClaim[12];
    // Naming by ID: a picture completed before the online event, held
    // until that event has been delivered (src/messages/PlateResult.cpp).
    struct HeldPicture *heldPicture;
    unsigned int picturesSetAside;   // held ones that never went out
    unsigned int reportsSetAside;    // state reports before the online event
    // Pieces whose time stamp is not their picture's: not stored.
    unsigned int piecesStale;

    // Link events and camera statistics (src/server/LinkEvents.cpp,
    // src/server/CameraStats.cpp).
    int linkAnnounced;            // kLinkNone / kLinkOnline / kLinkEnded
    unsigned int onlineSince;     // seconds since 1970 of the online event
    unsigned long long bytesIn;
    unsigned long long bytesOut;
    unsigned int framesIn;
    unsigned int badFrames;
    unsigned int platesDelivered;
    unsigned int piecesRerequested;
    // Pieces stored from the decode without the dispatch, and those of them
    // stored by a run of in-order pieces (src/protocol/FrameScanner.cpp).
    unsigned int piecesPlaced;
    unsigned int piecesInRun;
    unsigned int commandsSent;
    unsigned int commandsFailed;

    WhiteListSlot whiteList;

    // The JPEG end of the picture being received, found while its pieces
    // come in order (src/messages/PlateResult.cpp).
    int jpegScanned;   // bytes [0, jpegScanned) came in order, searched; -1 off
    int jpegEnd;       // behind the first FF D9 from offset 3 on; -1 none yet
    // Where the next piece's payload may be decoded in place (see
    // PlateResult_NextPiecePlace).
    unsigned int picWritten;    // end of the furthest write into the picture
    unsigned int picCapacity;   // bytes its buffer holds
    unsigned int picNext;       // the piece expected next; 0 none
    unsigned int picSerial;     // counts the pictures started
    // The unfinished frame in the record's pendingBytes, when it is the
    // piece expected next and its payload was being decoded into its place:
    // the next bytes go on with that decode instead of joining and decoding
    // the frame again (src/protocol/FrameScanner.cpp).  Valid while resumeRaw
    // equals the record's pendingLength.
    int resumeRaw;                // 0 none
    unsigned int resumeSerial;    // picSerial then
    unsigned int resumeIndex;
    unsigned int resumeDone;      // payload bytes in the place so far
    unsigned int resumeSum;       // sum of the header and those bytes
    int resumePair;               // first FF D9 in them, -1 none
    unsigned char resumeHead[11]; // the frame's decoded header

    // What the camera's last read did not get of what it was allowed: it
    // may read that on top of its next share (src/server/PassShare.cpp).
    int readCredit;
    unsigned int creditPass;   // the pass that earned it
    // Receive turns taken and the most one of them read (tests of the
    // serving order, src/server/PassShare.cpp).
    unsigned int rxTurns;
    int rxTurnMost;
};
extern SlotExtra g_slotExtra[QV_MAX_CAMERAS];
// The extra state of a table record, null for any other record.  Caller
// holds the table lock.
inline int SlotIndexOf(const _IPCAMInfo *record);
inline SlotExtra *SlotExtraOf(const _IPCAMInfo *record)
{
    int slot = SlotIndexOf(record);
    return slot >= 0 ? &g_slotExtra[slot] : nullptr;
}

int Ipinfo_Mutex_Init();
int Ipinfo_Mutex_Destroy();
int Ipinfo_Mutex_lock();
int Ipinfo_Mutex_unlock();
// Release the table lock completely if this thread holds it; returns the
// depth to hand to Ipinfo_Mutex_Reacquire (0 when it was not held).
int Ipinfo_Mutex_ReleaseAll();
void Ipinfo_Mutex_Reacquire(int depth);
bool Ipinfo_Mutex_HeldByMe();

// Camera name of a record in the current naming mode.
const char *CameraName(const _IPCAMInfo *record);
// CheckIPStr in mode 1, CheckIDStr in mode 2; negative when refused.
int CheckCameraName(const char *name);
// Caller holds the table lock.
_IPCAMInfo *GetTargetIPCAMInfo(char *name);
// Slot index of a record inside g_ipInfo, -1 when not a table record.
// Inline: the receive path asks for every frame.
inline int SlotIndexOf(const _IPCAMInfo *record)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(record);
    uintptr_t base = reinterpret_cast<uintptr_t>(&g_ipInfo[0]);
    if (record == nullptr || p < base || p - base >= sizeof g_ipInfo ||
        (p - base) % sizeof(_IPCAMInfo) != 0)
        return -1;
    return static_cast<int>((p - base) / sizeof(_IPCAMInfo));
}
// Caller holds the table lock.  Clears slot i (releasing nothing), moves the
// later records and their extras one slot down, decrements g_cilentNum.
void Table_RemoveSlot(int i);
// Milliseconds of the monotonic clock (silence and send time-outs).
long long MonotonicMs();
// Microseconds of the same clock (the receive loop's short waits).
long long MonotonicUs();
// Caller holds the table lock.  Appends a record in the connected state;
// returns its slot or -1 when the table is full.
int Table_Append(int fd, const char *ipText);

#endif  // QVPARK_SERVER_CAMERATABLE_H
