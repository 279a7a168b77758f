// Internal declarations shared by the library's modules.  Nothing here is
// exported: the build uses hidden visibility and only QV_API symbols of
// include/qvpark.h reach the dynamic symbol table.
#ifndef QVPARK_INTERNAL_H
#define QVPARK_INTERNAL_H

#include "qvpark.h"

#include <stdint.h>

#include <atomic>
#include <cstddef>

// ---- camera table (src/server/CameraTable.cpp) -----------------------------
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
    // stored by a run of in-order pieces (src/protocol/Command.cpp).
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
    // the frame again (src/protocol/Command.cpp).  Valid while resumeRaw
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

// ---- frame codec (src/protocol/protocol.cpp) --------------------------------
extern std::atomic<unsigned int> g_TimeStamp;
// Atomically increments g_TimeStamp and returns the new value.
unsigned int NextTimeStamp();
// UnPack without the payload copy: decodes the frame into body (QV_FRAME_MAX
// bytes) and, on 0, points packet->data at the payload inside body.  Same
// results as UnPack.
int UnPackInPlace(byte *frame, int length, Packet *packet, byte *body);

// Header fields and checks of a decoded body of n bytes (n >= 7) whose
// first n - 2 bytes sum to sum16 (low 16 bits count); body holds at least
// 13 bytes.  Same results as UnPack.
int UnPackDecoded(byte *body, int n, unsigned int sum16, Packet *packet);

// ---- codec byte loops (src/protocol/CodecKernels.cpp) ----------------------
// Plain and SSE2 forms, chosen once by a CPU check.
// 0 plain byte loops, 1 SSE2, 2 SSE2 and AVX2.
int Codec_Level();
// Test seam: later calls use forms of at most this level (0 the plain byte
// loops); -1 goes back to the CPU check's choice.
void Codec_LimitLevel(int level);
// Sum of n bytes.
unsigned int Codec_Sum(const byte *p, int n);
// Removes the escapes of length input bytes, writing at most `room` bytes;
// returns the bytes written.  With `peek`, in[length] is readable and
// decides whether a final 0xFF starts an escape.  With `scratch`,
// out[n .. room) may be overwritten beyond the bytes written.
int Codec_Unescape(byte *out, int room, const byte *in, int length, bool peek,
                   bool scratch);
// The first 0xFB or 0xFE in [from, end), null when none.
const byte *Codec_FindStartOrEnd(const byte *from, const byte *end);
// The first p in [from, end - 1) with p[0] == a and p[1] == b; null when
// none.
const byte *Codec_FindPair(const byte *from, const byte *end, byte a, byte b);
// A frame body from `from` on, in one pass: unescapes into out and sums the
// bytes written, until a 0xFB or 0xFE byte or `stop`.  An 0xFF right before
// stop is not taken (its next byte decides).  Returns where it stopped (that
// byte, or stop); *n bytes written, *sum their sum.  out holds stop - from
// bytes.  *pairAt: the first index i >= pairFrom with out[i] == 0xFF and
// out[i + 1] == 0xD9 (a JPEG end marker), -1 when none; found in the
// escape handling, so it costs the vector loop nothing.
const byte *Codec_DecodeRun(const byte *from, const byte *stop, byte *out,
                            int *n, unsigned int *sum, int pairFrom, int *pairAt);

// As Codec_DecodeRun without the pair, but stops once `want` bytes are
// written; a Codec_DecodeRun from where it stopped goes on as if the two
// were one run.  out has room for max(want, 16) bytes: a block may be
// stored whole.
const byte *Codec_DecodeHead(const byte *from, const byte *stop, byte *out,
                             int want, int *n, unsigned int *sum);
// The forms the two calls above use now, for a caller that makes many of
// them in a row (the choice is made once, not per frame).
// Called once per frame: on i386 the first arguments go in registers.
#if defined(__i386__)
#define QV_REGARGS __attribute__((regparm(3)))
#else
#define QV_REGARGS
#endif
typedef const byte *(QV_REGARGS *CodecRunFun)(const byte *from, const byte *stop, byte *out,
                                              int *n, unsigned int *sum, int pairFrom,
                                              int *pairAt);
typedef const byte *(QV_REGARGS *CodecHeadFun)(const byte *from, const byte *stop, byte *out,
                                               int want, int *n, unsigned int *sum);
CodecRunFun Codec_DecodeRunFun();
CodecHeadFun Codec_DecodeHeadFun();

// JPEGTailInfo_GetInfo with the JPEG end already known: jpegEnd as
// JPEGTailInfo_GetJPEGEndAddr would give it (the header bytes are checked
// here), or -2 to search for it (src/messages/JPEGTailInfo.cpp).
int TailInfo_Read(unsigned char *data, int length, int jpegEnd, TailInfo *tail);

// ---- reassembly, dispatch, senders (src/protocol/Command.cpp) -------------
// While a handler runs for a frame cut from a camera's stream: the index in
// its payload of the first 0xFF 0xD9 pair wholly inside the payload, -1
// when there is none; -2 when not known (a frame handed over whole).
int Frame_PayloadJpegMarker();
// Test seam: false takes every picture piece through the dispatch, as a
// frame of any other kind (the stored bytes, replies and counts are the
// same either way).
void Frame_UsePlacedPath(bool on);
// While a picture comes in order: the place of the piece expected next
// (its index in *index), into which the decode pass may write its payload
// directly, and *room, the bytes from there to the end of the buffer, none
// of them written yet.  Null when there is no such place.  extra is the
// camera's SlotExtraOf.  Caller holds the table lock.
unsigned char *PlateResult_NextPiecePlace(_IPCAMInfo *camera, SlotExtra *extra,
                                          unsigned int *index, unsigned int *room);
// The piece PlateResult_NextPiecePlace named, decoded and checked (checksum,
// length, index below count) and its camera online: stored as J_Command
// would, when it is a piece of the current picture at that place and not
// the last one; false (nothing done) leaves it to J_Command.  pair as
// Frame_PayloadJpegMarker gives it.  Once stored, *next is what
// PlateResult_NextPiecePlace would give now (*nextIndex, *nextRoom).
bool PlateResult_TakePlacedPiece(_IPCAMInfo *camera, SlotExtra *extra, unsigned int index,
                                 unsigned int count, unsigned int len, const byte *payload,
                                 int pair, unsigned char **next, unsigned int *nextIndex,
                                 unsigned int *nextRoom);
// DealCommand for the receive loop: the bytes of one receive of any size,
// cut into frames in place, not in pieces of 8303 bytes (a frame across two
// pieces is not joined and decoded twice).  The frames, their order and
// what is kept for the next call are the same; a frame too long to be
// taken may be reported where the pieces drop it silently.
int DealReceived(const byte *bytes, int count, _IPCAMInfo *record);
int ExecuteCommand(byte *frame, int length, _IPCAMInfo *record);
int RespondCommand(Packet *request, byte *data, int length, int packetIndex,
                   _IPCAMInfo *record);
int RespondCommand_EX(Packet *request, byte *data, int length, int packetIndex,
                      _IPCAMInfo *record);
// Renders bytes as "%02x " each into text of textSize bytes (always
// terminated; a frame too long for the text is cut, with "..." at the end).
void DumpFrameText(const byte *bytes, int length, char *text, int textSize);
// Writes a whole frame to the record's socket: MSG_NOSIGNAL, bounded by the
// socket's send time-out.  On failure the connection is shut down and the
// slot marked sendBroken, so the receive loop removes it.  0 sent, -1 not.
// Takes the table lock itself (recursively).
int SendFrameBytes(_IPCAMInfo *record, const byte *frame, int length);

// ---- message handlers (src/messages/) --------------------------------------
// All run on the receive thread with the table lock held.
int C_Command(Packet *packet, _IPCAMInfo *camera);
int D_Command(Packet *packet, _IPCAMInfo *camera);
int V_Command(Packet *packet, _IPCAMInfo *camera);
int F_Command(Packet *packet, _IPCAMInfo *camera);
int B_Command(Packet *packet, _IPCAMInfo *camera);
int E_Command(Packet *packet, _IPCAMInfo *camera);
int G_Command(Packet *packet, _IPCAMInfo *camera);
int R_Command(Packet *packet, _IPCAMInfo *camera);
int L_Command(Packet *packet, _IPCAMInfo *camera);
int M_Command(Packet *packet, _IPCAMInfo *camera);
int O_Command(Packet *packet, _IPCAMInfo *camera);
int P_Command(Packet *packet, _IPCAMInfo *camera);
int Q_Command(Packet *packet, _IPCAMInfo *camera);
int N129_Command(Packet *packet, _IPCAMInfo *camera);
int N130_Command(Packet *packet, _IPCAMInfo *camera);
int J_Command(Packet *packet, _IPCAMInfo *camera);
int Y_Command(Packet *packet, _IPCAMInfo *camera);
int Z_Command(Packet *packet, _IPCAMInfo *camera);
int N151_Command(Packet *packet, _IPCAMInfo *camera);
// Naming by ID: camera announced id, which a live camera has: refused.
void D_RefuseDuplicate(_IPCAMInfo *camera, const char *id);

struct _VersionInformation {
    char fullText[50];
    char firstCode[10];
    char secondCode[10];
    char modelCode[10];
    char versionPart[52];
    unsigned int versionNumber;
    int notation;
    int versionFamily;
};
int AnalyzeVersionInformation(const char *text, _VersionInformation *out);
unsigned int AnalyzeVersionToInt(char *model, char *digits);

// Picture transfer (src/messages/PlateResult.cpp): frees the picture buffer
// of an unfinished transfer.  Called when a record is removed.
void PlateResult_Release(_IPCAMInfo *camera);
// Naming by ID: the picture held until the camera's online event, handed
// over once that event is posted (D frame).
void PlateResult_DeliverHeld(_IPCAMInfo *camera);
struct tm;
// TimeStamp2Str's text of a converted time: "YYYY-MM-DD hh:mm:ss" into out
// (20 bytes), as "%04d-%02d-%02d %02d:%02d:%02d" cut to 19 bytes.
void TimeStamp_FromTm(const struct tm *tm, char *out);
// The plate line's text for the log ("Recv(name):车牌:...\n"), into out
// (size bytes, not terminated); its length, 0 when it does not fit.
size_t PlateResult_LogText(char *out, size_t size, const char *name,
                           const char *plate, const char *color, int confidence,
                           const char *stamp, const int coord[4]);
// Picture buffers (src/messages/PicturePool.cpp), any thread.  Take: a
// buffer of at least size bytes (malloc'd, contents undefined), null when
// out of memory.  Give: back to the pool, or freed when the pool is full;
// capacity as Take told it, 0 when not known.
unsigned char *PicturePool_Take(unsigned int size, size_t *capacity);
void PicturePool_Give(unsigned char *buffer, size_t capacity);
// Frees every pooled buffer (SocketClose); bytes the pool holds now.
void PicturePool_Drain();
size_t PicturePool_HeldBytes();
// Picture storage (src/messages/ImageStorage.cpp).
int MyCreateDirectory(char *dirPath);
// Saves a delivered picture as a new file at path (pathSize bytes), or at
// the first free "<name>_<n>.jpg" (n from 2) when that name is taken, and
// writes the name used into path.  0 saved; 1 path empty (saving off);
// otherwise nothing is left on disk and cause names the reason: -1 no
// picture bytes, -3 the file could not be created, -4 not written in full.
int ImageStorage_SaveNew(const unsigned char *image, int imageSize, char *path,
                         size_t pathSize, char *cause, size_t causeSize);

// ---- callbacks and settings (src/commands/Settings.cpp) --------------------
extern std::atomic<RecvImageCallbackFun> gRecvImageCallback;
extern std::atomic<QueryDeviceStateCallbackFun> g_QuerySignalAndStateCallback;
extern std::atomic<QueryWhiteListProgressCallbackFun> g_QueryWhiteListProgress;
extern std::atomic<int> g_iLogLevel;
extern std::atomic<int> g_iLogSender;
// The directory settings are guarded by the settings lock; read them only
// through these copies so that no reader sees a half-written text.
void Settings_GetLogDir(char out[200]);
void Settings_SetLogDir(const char *dir);           // cut to 199 bytes
void Settings_GetSaveImagePath(char out[200]);
void Settings_SetSaveImagePath(const char *dir);    // cut to 199 bytes
// Sets the log directory only while it is still empty (the log writer's
// first-time default); true when it was set.
bool Settings_SetLogDirIfEmpty(const char *dir);

// ---- command send sequence (src/commands/CommandSend.cpp) -------------------
// Shared by the exported command functions of src/commands/.  `function` is
// the exported name that the log texts carry ("qvparkOpen").
//
// Name check of the current naming mode: 0 passes, -1 refused (null too).
int CmdSend_CheckName(const char *target);
// Takes the table lock and looks the online camera up.  Found: the lock stays
// held until the caller's Ipinfo_Mutex_unlock, so the record is the named
// camera's until then.  Not found: the lock is released, the function's -2
// text is logged when `function` is not null, and null is returned.
_IPCAMInfo *CmdSend_Lock(char *target, const char *function);
// With the lock of CmdSend_Lock held: packet with `serial`, sent with its dump
// text, "Send(%s):%s\n" logged at level 5 with `target`.  0 written or queued
// (CmdSend_Unlock tells the end); -3 the packet was not built (the function's
// -3 text logged); QV_ERR_SEND the send failed at once (its text logged).
int CmdSend_Frame(_IPCAMInfo *record, const char *target, const char *function,
                  unsigned int serial, unsigned char code, byte *payload,
                  int length);
// The send failed: "%s调用%s 返回值 -10：发送失败\n" at level 2 (nothing for
// a null function).
void CmdSend_LogSendFailure(const char *target, const char *function);
// Ends the lock of CmdSend_Lock: waits (without the lock) for the frames
// queued under it, then writes the last frame's "Send" line.  result 0 but a frame not written in full: the failure
// is logged (function not null) and QV_ERR_SEND returned; otherwise result.
int CmdSend_Unlock(int result, const char *target, const char *function);
// As CmdSend_Frame without dump text or any log line (SendPacketData);
// QV_ERR_SEND when the send failed at once.
int CmdSend_PlainFrame(_IPCAMInfo *record, unsigned int serial,
                       unsigned char code, byte *payload, int length);
// The whole sequence for a function without argument checks of its own:
// name check, look-up, next serial, frame, "Send" line, then the success
// text "%s调用<function>(<codeText>)成功\n" at level 4 (codeText "R:52").
int CmdSend_Simple(char *target, const char *function, unsigned char code,
                   byte *payload, int length, const char *codeText);

// ---- white lists (src/whitelist/) -----------------------------------------
// F frame while an import waits for its first acknowledgement (receive
// thread, table lock held).
void WhiteList_OnFFrame(_IPCAMInfo *camera);
// A record is removed: from now on no import can start on it (-2); an
// import in state 1 or 2 ends with state 5 and is reported; its list is
// released.  Receive thread (or SocketClose), table lock held.
void WhiteList_OnRemove(_IPCAMInfo *camera);
int WhiteListImportNext(_IPCAMInfo *camera);
int MD5File(char *path, unsigned char *digest);
void MD5Bytes(const unsigned char *data, size_t length, unsigned char *digest);
// Conversion of a CSV white list for an import: the TXT bytes are made in
// memory from one reading of the CSV file, then written to txtPath through a
// temporary file in the same directory that is renamed into place.  0: *out
// holds the TXT bytes (malloc'd, the caller frees them; null for an empty
// list) and txtPath holds exactly them.  Otherwise nothing is left behind
// (no temporary file, no TXT file), *out is null, errText holds the cause
// and *code the ErrorInfo code (or kCsvWriteFailed, kCsvEncoding);
// *twinErr is the errno value when the TXT file could not be written, else 0.
enum { kCsvWriteFailed = -101, kCsvEncoding = -102, kCsvTooLarge = -103 };
int Csv2Txt_ForImport(const char *csvPath, const char *txtPath, char *errText,
                      int *code, unsigned char **out, size_t *outSize,
                      int *twinErr);
// The whole CSV file from one reading (src/whitelist/CsvInput.cpp): 0 with
// *data malloc'd (the caller frees it), -11 it cannot be opened or read,
// kCsvTooLarge above 64 MiB.
int CsvInput_Read(const char *path, unsigned char **data, size_t *size);
// Brings the file's bytes to GB2312/GBK: UTF-8 (with or without its mark)
// converted, GB2312/GBK kept.  0, or kCsvEncoding with the cause in errText
// (100 bytes); the buffer may be replaced.
int CsvInput_ToGbk(unsigned char **data, size_t *size, char *errText);
// Whole-or-nothing file writing (src/whitelist/TwinWriter.cpp): Twin_Open
// makes a temporary file beside path, Twin_Commit writes the bytes to it and
// renames it over path, Twin_Abandon removes it.  0, or the errno of the
// step that failed (the temporary file is then removed).
struct TwinFile {
    int fd;
    char tmpPath[300];
};
int Twin_Open(const char *path, TwinFile *twin);
int Twin_Commit(TwinFile *twin, const char *path, const unsigned char *bytes,
                size_t size);
void Twin_Abandon(TwinFile *twin);
#include <mutex>
// Serialises the conversion's module-level state (istime's buffer, column
// positions, field table, line times); recursive, taken by istime,
// csvchr_conv, Csv2Txt and the import's decision to convert.
extern std::recursive_mutex g_wlConvMutex;

// ---- what a camera may read in a pass (src/server/PassShare.cpp) -----------
// Every camera ready in a pass reads at most its share in one receive: the
// bytes of four 8303-byte reads, more while few cameras are connected (a
// pass then reads up to QV_PASS_BUDGET in all).
#define QV_PASS_SHARE (4 * 8303)
#define QV_PASS_BUDGET (8 * QV_PASS_SHARE)
int Pass_Share(int cameras);
// The most a camera may read now: its share and what its last read missed,
// never more than QV_PASS_BUDGET (the receive buffer).
int Pass_Allowance(int share, int credit);
// The credit a camera keeps after a read of `got` bytes (-1: nothing) that
// was allowed `allowed`: what the read did not get, at most one share.
int Pass_CreditAfter(int allowed, long long got, int share);
// The slot a pass of `cameras` starts with: the one after the slot that
// went first in the last pass that served anyone.
int Pass_FirstSlot(int cameras);
// After a pass: the slot that went first (-1: nobody was served).
void Pass_Served(int firstSlot, int cameras);
// What a camera may read in its turn of this pass: the share, and what its
// read missed in the pass just before, if it had a turn there.
int Pass_AllowanceFor(const SlotExtra *extra, int share);
// After its read of `got` bytes (-1: nothing) that was allowed `allowed`.
void Pass_NoteTurn(SlotExtra *extra, int allowed, long long got, int share);
// Passes that served at least one camera since the server started.
unsigned int Pass_Count();
void Pass_Reset();

// ---- polling before the receive loop sleeps (src/server/WaitSpin.cpp) ------
// The longest the loop polls before it sleeps, in microseconds.
#define QV_SPIN_MAX_US 50
// How long to poll now (0: sleep at once).
int WaitSpin_WindowUs();
// After a wait of `waitedUs` from the moment there was nothing to read.
void WaitSpin_Note(long long waitedUs);
// A new server run starts without polling; it never polls unless mayPoll
// (more than one processor).
void WaitSpin_Reset(bool mayPoll);
// More than one processor to run on.
bool WaitSpin_SeveralProcessors();

// ---- retention of pictures and logs (src/support/Retention.cpp) -------------
bool Retention_On();
void Retention_Get(int *days, int *pictureMaxMB, int *logMaxMB);
// The server started or stopped: the sweeping thread runs while both the
// server runs and retention is on.
void Retention_ServerStarted();
void Retention_ServerStopped();
void Retention_ForgetInChild();
// One sweep now, on the calling thread; and the sweeps done so far.
void Retention_Sweep();
unsigned int Retention_Sweeps();

// ---- server (src/server/qvSocket.cpp) --------------------------------------
// True on the library's receive thread (callbacks run there).
bool Server_OnReceiveThread();
// Table lock held.  Record i has been silent for the take-over time and
// nothing from it waits unread: it is marked to be removed (as if its
// connection had closed, reason QV_REASON_TAKEN_OVER) and true is returned;
// false leaves it alone.  Used for a record that is not online when a new
// connection comes from its address.
bool Server_TakeOverIfSilent(int i);

// ---- take-over of a claimed record (src/server/TakeOver.cpp) ---------------
// All with the table lock held.
// A record was appended at slot: it gets its link serial.
void TakeOver_Appended(int slot);
// The acceptor's decision on a new connection fd from ip: admit it (the
// caller appends it), or it was refused (closed, logged, event posted) or
// parked until the live record it claims has answered or failed.
enum { kTakeOverAdmit = 0, kTakeOverRefused = 1, kTakeOverParked = 2 };
int TakeOver_NewConnection(int fd, const char *ip);
// Naming by ID: camera's D frame d announces id, which the online record in
// slot holder has.  True: the claim waits for the verdict on that record
// (the D frame is answered or refused then); false: no claim possible.
bool TakeOver_ClaimId(_IPCAMInfo *camera, int holder, const Packet *d, const char *id);
// A V frame from camera answers the probe sent to it: not news.
bool TakeOver_IsProbeAnswer(_IPCAMInfo *camera);
// Receive loop: how long its wait may last (at most longest ms) so that a
// probe's window is judged when it ends; and, once per pass, the probes
// sent and the verdicts given.
int TakeOver_WaitMs(int longest);
void TakeOver_Service();
// SocketClose, or the threads are gone: the parked connections are closed.
void TakeOver_CloseParked();

// False in a child made by fork() after the parent started the server: the
// child must not send on, shut down or stop the parent's connections.
bool Server_InOwnProcess();
// Test seam: makes the camera whose address text is ipText (its first
// record) look silent, and connected, for ms milliseconds longer than it
// has been, and wakes the receive loop so the idle and handshake limits are
// checked at once.  0 found, -1 no such record.
int Server_TestAgeCamera(const char *ipText, long long ms);
// Test seam: the idle limit in ms instead of QV_IDLE_LIMIT_S (0 restores it).
void Server_TestSetIdleLimit(long long ms);

// Wakes the receive loop (any thread, any lock held).
void Server_WakeReceiveLoop();
// True on the thread that runs SocketClose, while it runs.
bool Server_InStopCall();

// ---- link events (src/server/LinkEvents.cpp) --------------------------------
//
// LinkEvent_Post may be called from any thread holding any lock except the
// log and settings locks (it writes the event's log line at once, which
// keeps the log in the order of what happened), then copies the texts into
// a bounded queue and wakes the receive loop.  The events are handed to the
// application's callback by LinkEvent_Deliver, which runs with no library
// lock held: on the receive
// thread (each pass of its loop, and before every other callback, so that an
// online event comes before the camera's first plate) and on the thread of
// SocketClose for the removals at stop.  Null texts are taken as "".
void LinkEvent_Post(int event, int reason, const char *camera,
                    const char *address, const char *version);
// Record-level forms (caller holds the table lock).  They keep the slot's
// announcement state, so that a camera gets one online and one offline
// event, or one refusal, whatever the order of the checks and removals.
enum { kLinkNone = 0, kLinkOnline = 1, kLinkEnded = 2 };
void LinkEvent_Online(_IPCAMInfo *record);
// The link ends or is refused for reason (QV_REASON_*): offline after the
// online event, refused before it, nothing when already ended.  Called at
// the refusal and again at the removal; only the first call posts.
void LinkEvent_Ended(_IPCAMInfo *record, int reason);
// Naming by ID, a table record whose online event has not been posted
// (its D frame has not come): nothing of it reaches the application yet.
bool LinkEvent_BeforeOnline(const _IPCAMInfo *record);
// Delivers the queued events when this thread may: the receive thread or
// the thread in SocketClose, holding no library lock, not already
// delivering.  Otherwise it does nothing.
void LinkEvent_Deliver();
// In a child made by fork(): the parent's events are dropped undelivered and
// the queue lock is made afresh (callback and user pointer stay).
void LinkEvent_ForgetInChild();

// ---- console lines and environment (src/support/Console.cpp,
// src/commands/Environment.cpp) ----------------------------------------------
// A line for standard output, unless switched off (see "console lines"
// below for how it is written).
// Reads the QVPARK_* variables (SocketInit, before the server starts).
void Settings_ApplyEnvironment();

// ---- API text encoding (src/support/TextEncoding.cpp) -------------------------
bool Text_ApiIsUtf8();
// A text from the application on its way to the wire.  In UTF-8 mode *text
// is converted into buf (size bytes) and *text pointed at it; in GB2312 mode
// and for a null text nothing changes.  0 done, QV_ERR_ENCODING invalid
// UTF-8 or a character GBK does not have, 1 the converted text does not fit
// buf (the caller's too-long code).
int Text_ToWire(char **text, char *buf, int size);
// A camera's GB2312 text (at most length bytes, or up to its terminator) as
// the application gets it: itself in GB2312 mode, else its UTF-8 form in
// buf (bytes that start no character become '?').
const char *Text_FromWire(const char *text, size_t length, char *buf,
                          size_t size);
// A log line as the file gets it: itself, or its UTF-8 form in buf with
// *length updated, when the log file is UTF-8.
const char *Text_LogBytes(const char *line, size_t *length, char *buf,
                          size_t size);

// ---- wall clock (src/support/Clock.cpp) -------------------------------------
// Seconds since the epoch as time() gives them, or from the test clock when
// one is set (null restores time()).  Picture names, the cameras' time
// replies and the log read the time here.
typedef long long (*ClockFun)(void);
long long Clock_Now();
void Clock_SetForTest(ClockFun clock);

// ---- log writer (src/support/WriteLog.cpp) ----------------------------------
int LogLevel(int level, char *text);
int LogSender(int sender, char *text);
int Log_SubTypeFilter(int senderSet, int sender);
// True when a line of this level and sender passes the filters: a caller
// that builds its text itself checks this first.
bool Log_Wants(int level, int sender);
// WriteLog without the formatting, for a line Log_Wants let through: text
// is length bytes (a NUL ends it early), cut as WriteLog cuts a formatted
// text of that length; no more than 2047 bytes of it are read.
void Log_WriteText(int level, int sender, const char *text, size_t length);
// value's decimal digits as "%d" writes them, into out (at least 11 bytes,
// not terminated); returns their count.
size_t Log_PutInt(char *out, int value);
// Test seam: the clock of the log writer alone (seconds since the epoch,
// converted to local time).  Null restores Clock_Now().
typedef long long (*LogClockFun)(void);
void Log_SetClock(LogClockFun clock);
// While the server runs the day's log file stays open between lines (it is
// opened again for a new name or when the file was removed or replaced);
// otherwise each line opens and closes it.  SocketInit/SocketClose switch it.
void Log_KeepOpen(bool keep);
// Lines at INFO and chattier written by this thread while hold is on may be
// held (see WriteLog.cpp); the receive loop writes them when due.
void Log_HoldOnThisThread(bool hold);
// True when lines are held; *due when they have waited long enough.
bool Log_HeldWaiting(long long nowMs, bool *due);
void Log_WriteHeldNow();
// Creates dir and every missing parent; a trailing '/' is removed from the
// caller's text.  1 done, 0 failed.
int Log_CreateDirectory(char *dir);
// Copies line (length bytes) into out, every control byte except a final
// '\n' written as "\xNN"; cut to fit outSize with the final '\n' kept.
// Returns the length written (out is terminated).
size_t Log_EscapeControls(const char *line, size_t length, char *out,
                          size_t outSize);

// ---- send channels (src/server/SendQueue.cpp) ----------------------------
//
// The table lock is never held across a blocking write: SendChan_Write
// writes what the socket takes at once and queues the rest (bounded); the
// caller waits for its queued bytes in SendChan_WaitOwn, which the
// outermost Ipinfo_Mutex_unlock runs after the lock is released.  A channel
// whose queue does not move within QV_SEND_TIMEOUT_MS (or overflows) is
// broken: its socket is shut down and the receive loop removes the camera.
// Table lock held: opens a channel for fd, -1 when none is free.
int SendChan_Open(int fd);
unsigned int SendChan_Gen(int chan);
// Table lock held: frees the channel (before its descriptor is closed).
void SendChan_Close(int chan, unsigned int gen);
// Frees every channel (the table is being cleared; no send runs).
void SendChan_ResetAll();
// Table lock held.  0 written or queued; QV_ERR_SEND failed (the channel is
// broken, or was already).
int SendChan_Write(int chan, unsigned int gen, const byte *frame, int length);
// No library lock held: waits until this thread's queued frames are written
// or have failed (within QV_SEND_TIMEOUT_MS of their queueing).
void SendChan_WaitOwn();
// The outcome of this thread's sends since its outermost table lock began:
// true when one was not written in full.
void SendChan_ResetOutcome();
void SendChan_NoteFailure();
bool SendChan_Failed();
// The receive loop: its own passes queue replies without waiting.
void SendChan_SetNoWait(bool on);
// Receive loop, table lock held: bytes queued (watch for room)?  Service
// writes queued bytes when writable and checks the time-out; true when the
// channel is broken.
bool SendChan_Pending(int chan, unsigned int gen);
// Without the lock: false when the channel has nothing queued and is not
// broken, so that Pending and Service have nothing to do.
bool SendChan_NeedsService(int chan);
bool SendChan_Service(int chan, unsigned int gen, bool writable, long long now);
// The outermost unlock of the table lock with the outcome of the sends made
// under it: 0, or QV_ERR_SEND when a frame was not written in full.  In a
// nested unlock, the outcome so far.
int Ipinfo_Mutex_unlockSent();

// ---- console lines (src/support/Console.cpp) -------------------------------
// A line for standard output, nothing while switched off
// (qvparkSetConsoleOutput); Console_Error: a line for standard error, always.
// While the server runs it is queued (bounded, per stream) and written in
// order by the acceptor when the descriptor has room, so no library thread
// waits for either; otherwise written at once when there is room.  Never
// SIGPIPE; a line that cannot be written (queue full, descriptor closed,
// invalid or broken) is dropped and counted.  Any thread, any lock.
void Console_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Console_Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The protocol's diagnostic lines on standard output (malformed frames,
// unknown codes, a frame that cannot be packed, the Y-0006 reports): as
// Console_Printf, and only while diagnostics are on as well.
void Console_Diagnostic(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Standard output or error closed by the application: /dev/null takes the
// number, so that no descriptor of the library gets it (and the lines).
void Console_GuardStandard();
// Lines dropped since load: stream 0 standard output, 1 standard error.
unsigned int Console_DroppedLines(int stream);
// Waits up to timeoutMs until every queued line has been written; true
// when the queues are empty.
bool Console_Flush(int timeoutMs);
// Server start: lines are queued from now on (0; -1 no wake-up pipe, lines
// stay written at once).  Server stop: the queues get up to budgetMs to
// drain, the rest is dropped and counted, lines are written at once again.
int Console_Start();
void Console_Stop(int budgetMs);
// The acceptor: the three descriptors to poll (wake-up pipe, standard
// output and standard error while lines wait for them), and the writing of
// queued lines once any is ready.
void Console_PollFds(struct pollfd fds[3]);
void Console_Service();
// In a child made by fork(), without the parent's threads: lines are
// written at once again (the child has no acceptor to write them).
void Console_ForgetInChild();

// ---- output failures (src/support/OutputFailures.cpp) ---------------------
// kind: QV_FAIL_LOG or QV_FAIL_PICTURE; step: what failed.  Note reports a
// new cause once (standard error, and the log for pictures) and counts lost
// lines or pictures; Ok ends a failure (reported once).  No lock of the
// library may be held but the table lock; never under the log lock.
enum { QV_FAIL_LOG = 0, QV_FAIL_PICTURE = 1 };
enum { QV_STEP_MKDIR = 0, QV_STEP_OPEN = 1, QV_STEP_WRITE = 2, QV_STEP_NOT_DIR = 3 };
void OutputFailure_Note(int kind, const char *dir, int step, int err, unsigned int lost);
void OutputFailure_Ok(int kind, const char *dir);
void OutputFailure_ForgetInChild();
// CreateDirectory without its line on standard error for the library's own
// callers: EndQuiet gives the errno of the first level that failed on this
// thread since BeginQuiet (0 none) and that level's path.
void FileUtils_BeginQuiet();
int FileUtils_EndQuiet(char *level, size_t size);

// ---- thread cancellation (src/support/ThreadCancel.cpp) -------------------
// The caller's cancel state, saved while cancellation is held off.
struct CancelOff {
    int state;
};
void Cancel_Disable(CancelOff *saved);
void Cancel_Restore(const CancelOff *saved);
// For the library's own threads: off for the thread's whole life.
void Cancel_OffForThisThread();
// The system's text for errno value err (strerror_r into buf).
const char *ErrorText(int err, char *buf, size_t size);

// ---- last system error, allowed cameras, white-list work directory ----------
// (src/support/SystemError.cpp, src/server/CameraAllowList.cpp,
// src/whitelist/WorkDirectory.cpp)
// The calling thread's errno behind its last failure (qvparkLastSystemError).
void SysErr_Set(int err);
struct sockaddr_in;
// The acceptor, for each accepted descriptor: true when the address is not
// allowed; the descriptor is then closed and the refusal reported.
bool CameraAllow_RefuseAddress(int fd, const struct sockaddr_in &peer);
// D frames in naming mode 2 (table lock held): true when the ID is not
// allowed; the record is then refused and its connection shut down.
bool CameraAllow_RefuseId(_IPCAMInfo *camera, const char *id);
// The environment's QVPARK_CAMERA_ALLOW and QVPARK_WHITELIST_DIR.
void CameraAllow_ApplyEnvironment();
void WorkDir_ApplyEnvironment();
// The TXT twin's path for a CSV path, in the work directory (made when it
// is the default and not made yet).  0, or an errno value with dir holding
// the directory that could not be had (dir: at least 200 bytes).
int WorkDir_TwinPath(const char *csvPath, char *txtPath, size_t txtSize,
                     char *dir, size_t dirSize);

#endif  // QVPARK_INTERNAL_H
