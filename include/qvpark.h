/*
 * qvpark.h - public interface of libqvpark, the server-side SDK for
 * licence-plate-recognition cameras at car-park gates.
 *
 * The library is the TCP server: the application calls SocketInit(port) and
 * up to QV_MAX_CAMERAS cameras connect to it.  Plate results with their JPEG
 * pictures arrive through the plate-result callback; the application opens
 * gates, fills LED displays, speaks to drivers and imports white lists with
 * the functions below.
 *
 * Conventions
 *   - Functions return 0 on success and small negative numbers on failure.
 *     Command functions share one scheme: -1 camera name fails its check or a
 *     required pointer is null, -2 no online camera of that name, -3 the
 *     packet could not be built, -4 and below function-specific errors.
 *   - A camera is named by its IPv4 address text (naming mode 1, default) or
 *     by the device ID it announced (mode 2, qvparkSetCommunicateWay).
 *   - Texts on the wire and in the log are GB2312.  Picture file names are
 *     UTF-8.
 *   - Threads: every callback runs on the library's single receive thread and
 *     may call any function of this header except SocketInit/SocketClose.
 *     The library never holds an internal lock while it calls the
 *     application.  Pointers handed to a callback are valid only until it
 *     returns.
 *   - Sends to a camera are bounded by QV_SEND_TIMEOUT_MS; a camera whose
 *     send times out is disconnected (it may reconnect).  No send to one
 *     camera waits while another camera or command could be served.  A
 *     command whose frame was not written to the socket in full returns
 *     QV_ERR_SEND (-10) and logs "<camera>调用<function> 返回值 -10：发送失败"
 *     instead of its success text.
 *
 * Plain (extern "C") functions can be used from C.  Functions with C++
 * linkage (the codec, log writer, conversion and validation helpers) keep
 * their mangled symbols for C++ applications; those an application needs are
 * exported once more with C linkage under the same names (see "typed
 * functions, C form"), for C and other languages.  The header compiles as
 * C++98 and as C89/C99.
 *
 * See docs/ for the full reference, the threading model and the protocol.
 */
#ifndef QVPARK_H
#define QVPARK_H

#include <stdio.h>

#if defined(QVPARK_BUILD) && defined(__GNUC__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

/* Parameters the library only reads are const for applications.  The
 * library's own definitions of the plain functions keep the original
 * char * (same symbol, same calling convention). */
#if defined(QVPARK_BUILD)
#define QV_IN_TEXT char
#define QV_IN_BYTES unsigned char
#else
#define QV_IN_TEXT const char
#define QV_IN_BYTES const unsigned char
#endif

/* The same for the C++ forms, whose mangled symbols name char *: the
 * application's declaration takes const char * and is bound by an asm
 * label to the symbol the library defines, so std::string::c_str() and
 * literals can be passed.  QV_CXX_SYMBOL(sym) is that label. */
#if defined(__cplusplus) && !defined(QVPARK_BUILD) && defined(__GNUC__)
#define QV_CXX_CONST 1
#define QV_CXX_SYMBOL(sym) __asm__(#sym)
#endif

/* ---- constants ---------------------------------------------------------- */

#define QVPARK_VERSION_TEXT "RIVODeva_V3.2.0"

#define QV_MAX_CAMERAS 200          /* cameras served at once              */
#define QV_FRAME_MAX 2076           /* largest encoded frame, bytes        */
#define QV_PAYLOAD_MAX 2063         /* payload bound of the frame body;    */
                                    /* a frame with no escaped byte fits   */
                                    /* at most 2061 payload bytes          */
#define QV_IMAGE_MAX 1047552        /* largest picture: 1023 pieces * 1024 */
#define QV_WHITELIST_MAX 2097152    /* largest TXT white-list file         */
#define QV_SEND_TIMEOUT_MS 2000     /* bound of one send to a camera       */
#define QV_IDLE_LIMIT_S 60          /* a camera silent longer is dropped   */

/* naming modes (qvparkSetCommunicateWay) */
#define QV_NAME_BY_IP 1
#define QV_NAME_BY_ID 2

/* log levels (qvparkEnableSaveLog) */
#define QV_LOG_FATAL 1
#define QV_LOG_ERROR 2
#define QV_LOG_WARN 3
#define QV_LOG_INFO 4
#define QV_LOG_DEBUG 5
#define QV_LOG_TRACE 6
#define QV_LOG_ALL 7

/* log senders, a bit set (qvparkEnableSaveLog) */
#define QV_SENDER_SERVER 1
#define QV_SENDER_CLIENT 2
#define QV_SENDER_LED 4

/* camera link states (_IPCAMInfo.linkState) */
#define QV_LINK_CONNECTED 0
#define QV_LINK_ONLINE 1
#define QV_LINK_REFUSED 2

/* white-list import states (progress callback, qvparkQueryWhiteListProgress) */
#define QV_WL_NONE 0        /* no import                                  */
#define QV_WL_STARTED 1     /* header frame sent, waiting for the camera  */
#define QV_WL_SENDING 2     /* data frames under way                      */
#define QV_WL_REFUSED 3     /* the camera ended it with status word 1     */
#define QV_WL_DONE 4        /* the camera acknowledged the last frame sent */
#define QV_WL_FAILED 5      /* failed, or the camera disconnected         */

/* plate colour codes (plate-result callback, plateColor) */
#define QV_PLATE_WHITE 1
#define QV_PLATE_BLACK 2
#define QV_PLATE_BLUE 3
#define QV_PLATE_YELLOW 4
#define QV_PLATE_GREEN 5

/* results beyond the shared scheme */
#define QV_ERR_RUNNING (-6)        /* SocketInit: the server already runs      */
#define QV_ERR_IN_CALLBACK (-7)    /* SocketInit/SocketClose from a callback   */
#define QV_ERR_TEXT_TOO_LONG_P (-4)    /* qvparkLedShow_P, qvparkLedShow   */
#define QV_ERR_TEXT_TOO_LONG_ZF1 (-5)  /* qvparkLedShow_ZF1                */
#define QV_ERR_TEXT_TOO_LONG_VOICE (-6) /* qvBroadcastContent              */
#define QV_ERR_CSV_CONVERSION (-7) /* qvparkImportWhiteList: CSV not convertible */

/* ---- types -------------------------------------------------------------- */

typedef unsigned char byte;

/* One decoded frame. */
typedef struct Packet {
    unsigned int timeStamp;
    unsigned char command;
    unsigned short packetCount;
    unsigned short packetIndex;
    unsigned short dataLength;
    byte *data;               /* payload, not owned */
    unsigned short checksum;
} Packet;

/* The library's record of one connected camera. */
typedef struct _IPCAMInfo {
    int socketFd;
    char ipAddress[16];
    char deviceId[12];
    int plateExtraByte;
    int plateConfidence;
    int plateColor;
    unsigned int imageSize;
    unsigned int imageTimeStamp;
    char plateHeaderText[29];
    unsigned char plateHeaderRaw[60];
    char plateNumber[15];
    char imagePath[1024];
    char versionText[20];
    unsigned char *imageBuffer;
    int capabilityA;
    int capabilityB;
    int linkState;
    int idleTicks;
    int imageTransferActive;
    int pendingLength;
    unsigned char pendingBytes[2076];
    unsigned char imagePacketSeen[1024];
    int whiteListState;
    int whiteListFileSize;
    int whiteListPacketCount;
    int whiteListBytesSent;
    int whiteListNextIndex;
    int whiteListProgress;
    int whiteListFCount;
    FILE *whiteListFile;
} _IPCAMInfo;

/* The record appended behind a picture's JPEG data: 89 bytes, no padding. */
#pragma pack(push, 1)
typedef struct TailInfo {
    int versionByte;
    int plateDataLength;
    int majorVersion;
    int minorVersion;
    int expectedLength;
    unsigned char rawBlock[20];
    unsigned int leadValue;
    unsigned int plateCoord1;
    unsigned int plateCoord2;
    unsigned int plateCoord3;
    unsigned int plateCoord4;
    unsigned char extBlock[11];
    unsigned int extValue1;
    unsigned int extValue2;
    unsigned char extByte1;
    unsigned char extByte2;
    int jpegEndOffset;
    int tailEndOffset;
} TailInfo;
#pragma pack(pop)

/* Plate result: camera name, picture (JPEG + tail record, may be null when no
 * memory could be had), its size, saved path ("" when saving is off), colour,
 * plate text (GB2312), confidence, header text, extra byte, four plate
 * position values of the tail record (0 without a valid record). */
typedef void (*RecvImageCallbackFun)(char *cameraName, unsigned char *image,
                                     int imageSize, char *imagePath,
                                     int plateColor, char *plateNumber,
                                     int plateConfidence, char *plateHeaderText,
                                     int plateExtraByte, int plateCoord1,
                                     int plateCoord2, int plateCoord3,
                                     int plateCoord4);

/* Device state: camera name, 4 signal flags, 2 state flags (each 0 or 1). */
typedef void (*QueryDeviceStateCallbackFun)(char *cameraName,
                                            unsigned char *signalFlags,
                                            unsigned char *stateFlags);

/* End of a white-list import: camera name, progress 0..100, state QV_WL_*. */
typedef void (*QueryWhiteListProgressCallbackFun)(char *cameraName,
                                                  int progress, int state);

/* ---- plain functions (C linkage) ---------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* Server start and stop.  SocketInit: 0 started, -1 port outside 1..65535,
 * -3 socket (or its internal wake-up pipes), -4 bind (logged with a second
 * line "bind port <port>: <system error text>"), -5 listen, QV_ERR_THREAD a
 * library thread could not be started (nothing is left running),
 * QV_ERR_RUNNING already running, QV_ERR_IN_CALLBACK called from a
 * callback.  The listening socket is closed again after a failure.  Every
 * descriptor the library opens is close-on-exec.  In a child made by fork()
 * SocketClose only closes the child's copies of the descriptors: the
 * parent's server keeps running.
 * SocketClose ends both library threads and waits for them, closes every
 * socket, releases every picture buffer and open white-list file (an import
 * under way ends with state 5, reported on the calling thread), clears the
 * table; online cameras are logged as disconnected.  SocketInit may then
 * start the server again, on the same port too.  Returns 0 (also when the
 * server does not run; QV_ERR_IN_CALLBACK from a callback, where it does
 * nothing). */
QV_API int SocketInit(int port);
QV_API int SocketClose(void);

/* Names of the online cameras into count buffers of at least 16 bytes;
 * returns their number.  -1 for a null list, a count below 1 or a null
 * buffer among the first count (nothing is written then). */
QV_API int getQVCAMinfo(char **names, int count);

/* Callbacks and settings.  qvparkEnableSaveLog: 0 off (or, for a negative
 * enable, nothing changed), 1 default directory (program directory + "/Log",
 * created), 2 the caller's path (one '/' added when missing), -1 level and
 * -2 sender outside 0..7 (nothing changed), -3 path empty, missing, longer
 * than the 200-byte setting holds with its '/' (198 bytes, 199 with a
 * trailing '/'), or the program directory cannot be determined or is too
 * long; with -3 the level and sender are in force, the directory is not
 * changed.  qvparkEnableSaveImage: 0 off, 1 program directory + '/', 2 the
 * caller's path, -1 for the same path faults as -3 above. */
QV_API int InitQVRecvImageCallbackFun(RecvImageCallbackFun callback);
QV_API int InitQVQueryWhiteListProgressCallbackFun(
    QueryWhiteListProgressCallbackFun callback);
QV_API int InitQVQueryDeviceStateCallbackFun(
    QueryDeviceStateCallbackFun callback);
QV_API int qvparkSetCommunicateWay(int way);
QV_API int qvparkEnableSaveLog(int enable, int logLevel, int logSender,
                               QV_IN_TEXT *path);
QV_API int qvparkEnableSaveImage(int enable, QV_IN_TEXT *path);
QV_API const char *qvparkGetSDKVersion(void);

/* Gate and device control.
 *
 * Each names its camera (target) and sends one frame; nothing waits for an
 * answer.  0 sent, -1 target fails the name check of the naming mode (or a
 * required pointer is null), -2 no online camera of that name, -3 the packet
 * could not be built.  The camera's record is held (table lock) from the
 * look-up until the frame is out, so a frame reaches the camera named or
 * none; the functions may be called from a callback.
 *   CaptureImage: target "ALL" captures on every online camera (each frame's
 *     serial is its capture number); -4 while no plate-result callback is
 *     registered (not logged, checked after the name, before the look-up).
 *   qvparkGetVersion: versionOut (at least 20 bytes) receives the first 18
 *     bytes of the version text the camera reported, always terminated; no
 *     frame is sent.
 *   qvparkQueryStatus: -4 while no device-state callback is registered; the
 *     answer arrives through that callback. */
QV_API int CaptureImage(QV_IN_TEXT *target);
QV_API int qvparkReboot(QV_IN_TEXT *target);
QV_API int qvparkGetVersion(QV_IN_TEXT *target, char *versionOut);
QV_API int qvparkOpen(QV_IN_TEXT *target);
QV_API int qvparkClose(QV_IN_TEXT *target);
QV_API int qvparkCompelOpen(QV_IN_TEXT *target);
QV_API int qvparkRevert(QV_IN_TEXT *target);
QV_API int qvparkQueryStatus(QV_IN_TEXT *target);

/* LED display.  Codes as for the gate commands, and:
 *   qvparkLedShow_P, qvparkLedShow: every text pointer must be given (-1 for
 *     a null one); an empty text takes its default.  QV_ERR_TEXT_TOO_LONG_P
 *     (-4) when the record's payload would pass 255 bytes (its head holds one
 *     byte per item offset): checked before the look-up, nothing sent, no
 *     serial consumed, not logged.  A ledColor outside 0..2 is logged as
 *     "未知".
 *   qvparkLedShow_Z3: a serial is consumed before its argument checks;
 *     -6 colour outside 0..2, -5 mode other than 1 and 2, -4 message outside
 *     1..6 in mode 1 (in this order, not logged).
 *   qvparkLedShow_ZF1: null content -1 (before the look-up, no serial); the
 *     serial is consumed before the other checks: -4 content not ending in
 *     ';', then QV_ERR_TEXT_TOO_LONG_ZF1 (-5) content longer than 1019 bytes
 *     (a 1024-byte payload, which fits a frame even fully escaped).  Empty
 *     content sends "01|00000000;". */
QV_API int qvparkLedShow_P(QV_IN_TEXT *target, int ledColor,
                           QV_IN_TEXT *entryTime, QV_IN_TEXT *exitTime,
                           QV_IN_TEXT *item3, QV_IN_TEXT *item4,
                           QV_IN_TEXT *item5, int item6, QV_IN_TEXT *item7,
                           int item8, QV_IN_TEXT *plateNumber,
                           QV_IN_TEXT *item10, QV_IN_TEXT *item11,
                           QV_IN_TEXT *item12);
QV_API int qvparkLedShow(QV_IN_TEXT *target, QV_IN_TEXT *plateNumber);
QV_API int qvparkLedShow_Z3(QV_IN_TEXT *target, int ledColor, int displayMode,
                            int displayValue);
QV_API int qvparkLedShow_ZF1(QV_IN_TEXT *target, QV_IN_TEXT *content);

/* Voice.  Codes as for the gate commands, and:
 *   qvVoiceSetting: after the look-up, -4 speed outside 1..10, -5 pitch
 *     outside 1..10, -6 volume outside 0..10, -7 gender outside 0..1, -8
 *     source outside 0..1; each logged, no serial consumed.
 *   qvBroadcastContent: before the look-up, -4 null or empty announcement,
 *     -5 interruptFlag outside 0..1, then QV_ERR_TEXT_TOO_LONG_VOICE (-6)
 *     announcement longer than 1017 bytes; each logged, nothing sent, no
 *     serial consumed. */
QV_API int qvVoiceSetting(QV_IN_TEXT *target, int speed, int pitch, int volume,
                          int voiceGender, int announceSource);
QV_API int qvBroadcastContent(QV_IN_TEXT *target, int interruptFlag,
                              QV_IN_TEXT *announcement);

/* White lists.
 *
 * qvparkImportWhiteList sends a white list to one camera, or to every online
 * camera with target "ALL".  path is a CSV file (its name contains ".csv")
 * or a TXT white-list file (name contains ".txt").  A CSV file is converted
 * for every import, whatever TXT file exists: its TXT twin (the file's name
 * up to its last '.' plus ".txt") is written into the white-list work
 * directory (qvparkSetWhiteListWorkDir; never beside the CSV file) through
 * a temporary file there and renamed into place, so it is whole or absent.
 * A twin that cannot be written is -7, logged with the directory and the
 * system's reason (qvparkLastSystemError gives the errno).  The list is
 * read once when the import starts; its size and MD5 digest in the header
 * frame and every data frame come from that copy, so a later conversion or
 * change of the file never reaches a running transfer.  The list goes out
 * in code-151 frames, each after the camera acknowledged the one before; the
 * end of every import is reported through the white-list progress callback.
 * Only the acknowledgement of the frame an import sent last moves it on;
 * acknowledgements of an earlier import, repeated ones and those that come
 * when no import runs change nothing.  An import is done (state 4) only when
 * every byte was sent and the camera acknowledged the last frame.  Returns 0
 * when the header frame went out (also for "ALL" with no online camera), or:
 *   -1  target or path null, target fails the name check, path names no
 *       existing file, path longer than 1023 bytes or TXT path longer than
 *       199 bytes
 *   -2  no online camera of that name, or the camera is being removed (a
 *       call from the progress callback of its disconnect)
 *   -3  the header frame could not be built
 *   -4  path contains neither ".csv" nor ".txt" (".CSV" too)
 *   -5  the TXT file cannot be opened or read, is not a regular file, or
 *       changed while it was read
 *   -6  the TXT file (or the conversion) is empty or larger than
 *       QV_WHITELIST_MAX
 *   QV_ERR_CSV_CONVERSION (-7)  the CSV file could not be converted (a bad
 *       line, an encoding that is neither GB2312/GBK nor UTF-8, the CSV file
 *       unreadable, the TXT twin not writable, e.g. a full disk): nothing is
 *       sent and no TXT twin is left (an older one is removed).
 *   QV_ERR_SEND (-10)  the header frame was not written to the socket in
 *       full; the camera's link is dropped.
 * Every refusal is logged at level 2 with its code and cause
 * ("<target>调用qvparkImportWhiteList 返回值 <code>：<cause>").  The
 * conversion runs before the camera is looked up.  For "ALL" the first
 * failing camera ends the walk; cameras before it keep their imports.
 *
 * qvparkQueryWhiteListProgress: progress 0..100 and state QV_WL_* of the
 * camera's last import.  0, -1 name check failed or a pointer is null, -2 no
 * online camera of that name.
 *
 * The progress callback runs on the receive thread without any library lock
 * held, so it may call these functions.  When a camera disconnects during an
 * import, the callback runs before its record is removed: the import is
 * already ended then (state QV_WL_FAILED) and the camera is still listed
 * until the callback returns, but a new import on it is refused with -2.
 * The record's whiteListFile stays null: the list is held in memory. */
QV_API int qvparkImportWhiteList(QV_IN_TEXT *target, const char *path);
QV_API int qvparkQueryWhiteListProgress(QV_IN_TEXT *target, int *progress,
                                        int *state);

/* JPEG tail record, on the caller's buffer. */
QV_API int JPEGTailInfo_GetJPEGEndAddr(QV_IN_BYTES *data, int length);
QV_API int JPEGTailInfo_GetTailInfoEndAddr(QV_IN_BYTES *data, int length,
                                           int searchFrom);
QV_API int JPEGTailInfo_GetInfo(QV_IN_BYTES *data, int length,
                                TailInfo *tail);
QV_API int JPEGTailInfo_SetInfo(unsigned char *data, int length,
                                TailInfo *tail);
QV_API int JPEGTailInfo_Initial(int major, int minor, TailInfo *tail);
QV_API int JPEGTailInfo_VerLen(int major, int minor);
QV_API int JPEGTailInfo_TotalLen(int major, int minor);

/* ---- additions for integrators (C linkage) ---------------------------- */

/* Results shared by the additions and the command functions. */
#define QV_ERR_THREAD (-8)     /* SocketInit: a library thread could not start  */
#define QV_ERR_SEND (-10)      /* the frame was not written to the socket in   */
                               /* full; the camera's link is dropped           */
#define QV_ERR_ENCODING (-11)  /* a text is not valid in the API encoding, or  */
                               /* GB2312/GBK cannot hold it; nothing was sent  */

/* Link events (qvparkSetLinkEventCallback). */
#define QV_EVENT_ONLINE 1      /* the camera completed its handshake          */
#define QV_EVENT_OFFLINE 2     /* an online camera's record was removed       */
#define QV_EVENT_REFUSED 3     /* a connection was refused or dropped before  */
                               /* it came online                              */

#define QV_REASON_HANDSHAKE 0          /* online                              */
#define QV_REASON_CLOSED 1             /* the camera closed or reset the link */
#define QV_REASON_SILENT 2             /* nothing received for QV_IDLE_LIMIT_S */
#define QV_REASON_TAKEN_OVER 3         /* a new connection of the same camera */
                                       /* replaced a silent one               */
#define QV_REASON_SEND_FAILED 4        /* a send failed or did not drain      */
#define QV_REASON_SERVER_STOPPED 5     /* SocketClose                         */
#define QV_REASON_DUPLICATE 6          /* that camera is already online       */
#define QV_REASON_LIMIT 7              /* QV_MAX_CAMERAS (or the per-address  */
                                       /* bound) reached                      */
#define QV_REASON_HANDSHAKE_TIMEOUT 8  /* no handshake within the bound       */
#define QV_REASON_VERSION 9            /* the version or capability check     */
                                       /* refused it                          */

/* One link event.  Pointers are valid until the callback returns. */
typedef struct qvparkLinkEvent {
    int size;                /* sizeof(qvparkLinkEvent) of the library    */
    int event;               /* QV_EVENT_*                                */
    int reason;              /* QV_REASON_*                               */
    const char *camera;      /* camera name in the naming mode; the       */
                             /* address text before a handshake           */
    const char *address;     /* IPv4 address text of the peer             */
    const char *version;     /* version text reported, "" when unknown    */
} qvparkLinkEvent;

typedef void (*qvparkLinkEventFun)(const qvparkLinkEvent *event, void *user);

/* Per-camera counters (qvparkGetCameraStats).  The caller sets size to
 * sizeof(qvparkCameraStats) as it knows it; the library fills at most that
 * many bytes, so the structure can grow at its end. */
/* 64-bit counters; long long is an extension in C89 and C++98. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlong-long"
__extension__ typedef unsigned long long qvpark_u64;
#pragma GCC diagnostic pop
#else
typedef unsigned long long qvpark_u64;
#endif
typedef struct qvparkCameraStats {
    unsigned int size;
    int linkState;                   /* QV_LINK_*                          */
    char address[16];
    char version[20];
    unsigned int onlineSince;        /* seconds since 1970; 0 not online   */
    unsigned int lastRxAgeMs;        /* since bytes last arrived           */
    qvpark_u64 bytesIn;
    qvpark_u64 bytesOut;
    unsigned int framesIn;
    unsigned int badFrames;          /* checksum, length or index faults   */
    unsigned int platesDelivered;
    unsigned int piecesRerequested;
    unsigned int commandsSent;
    unsigned int commandsFailed;
    int whiteListState;              /* QV_WL_*                            */
    int whiteListProgress;           /* 0..100                             */
} qvparkCameraStats;

/* Text encodings of the API (qvparkSetTextEncoding, qvparkSetLogEncoding). */
#define QV_TEXT_GB2312 0
#define QV_TEXT_UTF8 1

/* Link-event callback: runs on the receive thread under the same rules as
 * the other callbacks (no library lock held); the server-stopped events at
 * stop run on the thread of SocketClose before it returns.  A camera's
 * online event comes before its first plate result.  Each camera gets one
 * online and one offline event, or one refusal.  Every event is logged too
 * (level 4, refusals level 3), also without a callback.  Null switches it
 * off.  Safe at any time, from any thread, also from a callback.  Returns 0.
 * A new connection of a camera whose link has been silent for 5 s takes
 * it over (offline TAKEN_OVER for the old link, then online); next to a
 * live link it is refused (DUPLICATE).  A connection not online 10 s after
 * it was accepted is dropped (refused HANDSHAKE_TIMEOUT); in naming mode 2
 * more than 16 connections from one address are refused (LIMIT). */
QV_API int qvparkSetLinkEventCallback(qvparkLinkEventFun callback,
                                      void *user);
/* 0 filled; -1 null pointer or size below 8; -2 no camera of that name. */
QV_API int qvparkGetCameraStats(const char *camera, qvparkCameraStats *stats);
/* QV_TEXT_GB2312 (default) or QV_TEXT_UTF8: 0, -1 other values.
 * qvparkSetTextEncoding(QV_TEXT_UTF8): texts handed to qvparkLedShow_P,
 * qvparkLedShow, qvparkLedShow_ZF1 and qvBroadcastContent are UTF-8; they are
 * converted to GB2312/GBK bytes before any other check (the length limits
 * count those bytes), and refused with QV_ERR_ENCODING (nothing sent, no
 * serial consumed) when they are not valid UTF-8 or hold a character GBK
 * has not.  The plate text and header text of the plate-result callback
 * arrive as UTF-8 (a camera byte that starts no GBK character becomes '?').
 * Camera names, addresses and version texts are ASCII in both modes;
 * picture and log paths are file-system paths, used as given.  The log file
 * stays GB2312 unless qvparkSetLogEncoding(QV_TEXT_UTF8).  Read at every
 * call, so it takes effect at once.  A UTF-8 CSV white list is converted by
 * the white-list import in either mode. */
QV_API int qvparkSetTextEncoding(int encoding);
QV_API int qvparkGetTextEncoding(void);
QV_API int qvparkSetLogEncoding(int encoding);
/* NUL-terminated text conversions: the bytes written (without the
 * terminator), -1 null pointer or outSize below 1, QV_ERR_ENCODING invalid
 * input or a character the target cannot hold, -4 out too small (out is ""
 * after any failure).  GBK is used, which holds every GB2312 text. */
QV_API int qvparkUtf8ToGb2312(const char *in, char *out, int outSize);
QV_API int qvparkGb2312ToUtf8(const char *in, char *out, int outSize);
/* Console lines on (1, default) or off (0): 0, -1 other values.  Lines on
 * standard output and the reports on standard error never block a library
 * thread and never raise SIGPIPE; a line that cannot be written (output
 * closed, broken or not drained) is dropped and counted
 * (qvparkGetOutputStatus).  The reports on standard error are not switched
 * off by this setting. */
QV_API int qvparkSetConsoleOutput(int enable);

/* ---- retention of the library's own files ---------------------------------
 *
 * Bounds the saved pictures (the dated tree below the picture directory)
 * and the daily log files by age and by total size, removing the oldest
 * first.  days: files older than this many days go (0: no age bound,
 * at most 36500); pictureMaxMB, logMaxMB: the pictures, and the log files,
 * are kept below this many MiB (0: no size bound).  All 0 (the initial
 * value): retention is off and nothing is ever removed.  Only files and
 * directories the library names are removed (never another file, never a
 * symbolic link), never a file changed in the last 10 minutes, nor today's
 * log file; so with a very small bound the files of the last 10 minutes
 * still stay.  The work runs in a thread of its own at idle priority while
 * the server runs (a sweep at once after every call and at SocketInit, then
 * every 10 minutes); it never holds up a camera.  The number and bytes of
 * the pictures and of the log files a sweep removed are logged at level 4,
 * each file at level 6.  The environment variables
 * QVPARK_RETENTION_DAYS, QVPARK_RETENTION_PICTURES_MB and
 * QVPARK_RETENTION_LOGS_MB set the same values at SocketInit.
 * Returns 0, or -1 for a value out of range (nothing changed). */
QV_API int qvparkSetRetention(int days, int pictureMaxMB, int logMaxMB);
/* The protocol's diagnostic lines on standard output ("<address> : other
 * command:<c>", "msg CommandLength<=2,<n>", "msg CommandLength>200,<n>" for a
 * frame shorter than 3 or longer than 2075 bytes, "Pack Error!",
 * "Y-0006-0001", "Y-0006-0002") on (1, default) or off (0), while console
 * lines are on: 0, -1 other values.  The other console lines stay. */
QV_API int qvparkSetConsoleDiagnostics(int enable);

/* The library's output channels (qvparkGetOutputStatus): a log or picture
 * directory that cannot be written is reported once per cause and directory
 * on standard error (and, for pictures, in the log), counted here, and
 * reported again when writing works once more.  size as for
 * qvparkCameraStats.  Counters since the library was loaded. */
typedef struct qvparkOutputStatus {
    unsigned int size;
    int logFailing;                  /* 1 while log lines cannot be written */
    int logError;                    /* errno of the last log failure       */
    unsigned int logFailures;        /* causes reported                     */
    unsigned int logLinesLost;
    int pictureFailing;              /* 1 while pictures cannot be saved    */
    int pictureError;                /* errno of the last picture failure   */
    unsigned int pictureFailures;    /* causes reported                     */
    unsigned int picturesLost;       /* pictures not saved for that         */
    unsigned int stdoutLinesDropped; /* console lines not written           */
    unsigned int stderrLinesDropped; /* reports not written                 */
    char logDir[256];                /* where the last log failure was      */
    char pictureDir[256];            /* where the last picture failure was  */
} qvparkOutputStatus;
/* 0 filled; -1 null pointer or size below 8. */
QV_API int qvparkGetOutputStatus(qvparkOutputStatus *status);

#ifdef __cplusplus
} /* extern "C" */
#else /* C */

/* ---- typed functions, C form ---------------------------------------------
 *
 * The functions that C++ applications have below with C++ linkage are
 * exported a second time under the same names with C linkage, with const
 * where they only read.  They behave exactly as the C++ forms documented
 * below (same results).  C++ sees only the C++ forms, whose mangled symbols
 * stay as they were; from other languages (ctypes, JNA, P/Invoke) use these
 * plain names. */
QV_API int CheckIPStr(const char *text);
QV_API int CheckIDStr(const char *text);
QV_API int MakePacketData(Packet *packet, unsigned int timeStamp,
                          unsigned char command, unsigned short packetCount,
                          unsigned short packetIndex, unsigned short dataLength,
                          byte *data);
QV_API int SendPacketData(const Packet *packet, _IPCAMInfo *record);
QV_API int SendPacketData_EX(const Packet *packet, _IPCAMInfo *record,
                             char *text);
QV_API char *TimeStamp2Str(unsigned int stamp, char *out);
QV_API int CreateImageName(_IPCAMInfo *camera);
QV_API int SaveImageFile(const unsigned char *image, int imageSize,
                         const char *path);
QV_API char *CarPlateColor2Str(int code, char *out);
QV_API int qvparkCompelClose(const char *target);
QV_API int qvparkEnableCamera(const char *target, int enable);
QV_API int qvparkUPloadImageCount(const char *target, int imageCount);
QV_API int qvparkModifyCameraIP(const char *target, const char *newCameraIp);
QV_API int qvparkModifyServerPort(const char *target, int serverPort);
QV_API int qvparkModifyServerIP(const char *target, const char *newServerIp);
QV_API int qvparkStopCameraDiscern(const char *target);
QV_API int qvparkQueryAuxiliayDevice(const char *target);
QV_API int VideoCommand(const char *target, int value);
QV_API int SaveH264Command(const char *target, int value);
QV_API int WhiteListImportEnd(_IPCAMInfo *camera);
QV_API int Csv2Txt(const char *csvPath, const char *txtPath, char *errText);
QV_API int code_convert(const char *from, const char *to, const char *in,
                        unsigned int inLength, char *out,
                        unsigned int outLength);
QV_API int utf8Togb2312(const char *in, int inLength, char *out,
                        int outLength);
QV_API int gb2312Toutf8(const char *in, unsigned int inLength, char *out,
                        unsigned int outLength);

#endif /* __cplusplus */

#ifdef __cplusplus
/* ---- typed functions (C++ linkage) --------------------------------------- */

/* Camera names.  CheckIPStr: 1 or -1.  CheckIDStr: length or -1. */
#ifdef QV_CXX_CONST
QV_API int CheckIPStr(const char *text) QV_CXX_SYMBOL(_Z10CheckIPStrPc);
QV_API int CheckIDStr(const char *text) QV_CXX_SYMBOL(_Z10CheckIDStrPc);
#else
QV_API int CheckIPStr(char *text);
QV_API int CheckIDStr(char *text);
#endif

/* Utilities of the server module. */
QV_API int MySleep(int seconds, int nanoseconds);
QV_API int EnvironmentCheck();

/* Frame codec.  Pack: frame length; -1 null packet, out or outLength, or a
 * non-zero dataLength without data; -2 the frame would pass 2076 bytes.
 * UnPack: 0; -1 bad arguments, fewer than 15 or more than 2076 bytes; 5, 4,
 * 3 checksum, length, index faults, in that order.  CopySendData writes at
 * most 2074 bytes (-1 when more would be needed).  CopyRecvData writes at
 * most 2076 bytes and never reads behind its range: a final 0xFF stays
 * 0xFF. */
QV_API int MakePacketData(Packet *packet, unsigned int timeStamp,
                          unsigned char command, unsigned short packetCount,
                          unsigned short packetIndex, unsigned short dataLength,
                          byte *data);
QV_API int Pack(byte *out, int *outLength, Packet *packet);
QV_API int UnPack(byte *frame, int length, Packet *packet);
QV_API int CopySendData(byte *out, byte *in, int length);
QV_API int CopyRecvData(byte *out, byte *in, int length);

/* Reassembly and senders.
 * DealCommand: takes the table lock itself; any count (handled in pieces of
 * one receive); -1 for a null record or null bytes with a count.
 * SendPacketData, SendPacketData_EX: take the table lock themselves; what
 * the socket does not take at once is queued on the camera and written
 * within QV_SEND_TIMEOUT_MS, else the camera's link is shut down and the
 * camera removed.  0 the frame was written in full (called while the
 * caller holds the table lock: written or queued, the caller's unlock
 * waits for the rest); QV_ERR_SEND it was not, or the camera's link had
 * already failed; -1 null packet or record, -2 the frame cannot be built.  The text of
 * SendPacketData_EX must hold QV_FRAME_MAX bytes; a frame longer than 691
 * bytes is rendered as its first 690 bytes followed by "...". */
QV_API int DealCommand(char *bytes, int count, _IPCAMInfo *record);
QV_API int SendPacketData(Packet *packet, _IPCAMInfo *record);
QV_API int SendPacketData_EX(Packet *packet, _IPCAMInfo *record, char *text);

/* Plate results and pictures.
 * TimeStamp2Str: seconds since 1970 as local "YYYY-MM-DD hh:mm:ss" into out
 * (20 bytes); returns out.
 * CreateImageName: builds the camera's imagePath
 * "<root>CaptureImage/YYYY-MM-DD/<camera>/hh/YYYYMMDDhhmmss_<camera>_<conf>
 * (<label>).jpg"; the label is the colour text and the plate in UTF-8, just
 * the plate for a colour code without text.  In the camera name and the
 * label, '/' and control bytes (below 0x20, 0x7F) become '_'; a camera name
 * starting with '.' gets '_' instead, an empty one is "_".  0 built; -1
 * saving is off or the directory would not fit 255 bytes (path unchanged).
 * SaveImageFile: writes the picture to path as a new file, creating its
 * directories; it never appends to or replaces an existing file.  0
 * written, 1 empty path, -1 null image or path or negative size, -3 the
 * file could not be created (also when path exists), -4 it could not be
 * written in full (the partial file is removed).
 * The library's own saving of a delivered picture gives a taken name
 * "<name>_2.jpg", "<name>_3.jpg" and so on (the first file keeps the plain
 * name); when the picture cannot be saved whole, the plate-result callback
 * gets an empty path and a level-2 log line
 * "<camera>图片保存失败[路径:<path>,原因:<cause>]" says why.
 * CarPlateColor2Str: colour text of codes 1 to 5 into out (3 bytes), null
 * for any other code. */
QV_API char *TimeStamp2Str(unsigned int stamp, char *out);
QV_API int CreateImageName(_IPCAMInfo *camera);
#ifdef QV_CXX_CONST
QV_API int SaveImageFile(const unsigned char *image, int imageSize,
                         const char *path) QV_CXX_SYMBOL(_Z13SaveImageFilePhiPc);
#else
QV_API int SaveImageFile(unsigned char *image, int imageSize, char *path);
#endif
QV_API char *CarPlateColor2Str(int code, char *out);

/* Gate command with C++ linkage. */
#ifdef QV_CXX_CONST
QV_API int qvparkCompelClose(const char *target)
    QV_CXX_SYMBOL(_Z17qvparkCompelClosePc);
#else
QV_API int qvparkCompelClose(char *target);
#endif

/* Camera configuration.  Only a null target is refused (-1); a malformed one
 * finds no camera (-2).  Failures are not logged; the frames are sent
 * without a debug dump line.  -3 the packet could not be built.
 *   qvparkUPloadImageCount: -4 count outside 0..10 (before the look-up).
 *   qvparkModifyCameraIP, qvparkModifyServerIP: -4 null address (before the
 *     look-up); -5 an address inet_addr refuses, or 255.255.255.255 (after
 *     the look-up; the serial is consumed).  a.b.c.d is sent as d, c, b, a.
 *   qvparkModifyServerPort: -4 port outside 1024..65535 (before the
 *     look-up); sent as 00 00 high low; success line
 *     "%s调用qvparkModifyServerPort成功,[服务器端口:%d]\n".
 *   qvparkStopCameraDiscern sends 00 05 00 00 00 00.
 *   VideoCommand, SaveH264Command: 0 for value 0 or 1, else -1; nothing
 *     else happens. */
#ifdef QV_CXX_CONST
QV_API int qvparkEnableCamera(const char *target, int enable)
    QV_CXX_SYMBOL(_Z18qvparkEnableCameraPci);
QV_API int qvparkUPloadImageCount(const char *target, int imageCount)
    QV_CXX_SYMBOL(_Z22qvparkUPloadImageCountPci);
QV_API int qvparkModifyCameraIP(const char *target, const char *newCameraIp)
    QV_CXX_SYMBOL(_Z20qvparkModifyCameraIPPcS_);
QV_API int qvparkModifyServerPort(const char *target, int serverPort)
    QV_CXX_SYMBOL(_Z22qvparkModifyServerPortPci);
QV_API int qvparkModifyServerIP(const char *target, const char *newServerIp)
    QV_CXX_SYMBOL(_Z20qvparkModifyServerIPPcS_);
QV_API int qvparkStopCameraDiscern(const char *target)
    QV_CXX_SYMBOL(_Z23qvparkStopCameraDiscernPc);
QV_API int qvparkQueryAuxiliayDevice(const char *target)
    QV_CXX_SYMBOL(_Z25qvparkQueryAuxiliayDevicePc);
QV_API int VideoCommand(const char *target, int value)
    QV_CXX_SYMBOL(_Z12VideoCommandPci);
QV_API int SaveH264Command(const char *target, int value)
    QV_CXX_SYMBOL(_Z15SaveH264CommandPci);
#else
QV_API int qvparkEnableCamera(char *target, int enable);
QV_API int qvparkUPloadImageCount(char *target, int imageCount);
QV_API int qvparkModifyCameraIP(char *target, char *newCameraIp);
QV_API int qvparkModifyServerPort(char *target, int serverPort);
QV_API int qvparkModifyServerIP(char *target, char *newServerIp);
QV_API int qvparkStopCameraDiscern(char *target);
QV_API int qvparkQueryAuxiliayDevice(char *target);
QV_API int VideoCommand(char *target, int value);
QV_API int SaveH264Command(char *target, int value);
#endif

/* White-list transfer end (called by the library; exported for tools). */
QV_API int WhiteListImportEnd(_IPCAMInfo *camera);

/* White-list CSV conversion and time validation.
 *
 * Csv2Txt converts a CSV white list into a TXT white-list file: 0, -1 (not
 * a CSV name, the CSV file cannot be read, the TXT file cannot be made or
 * written in full), -100 (a line cannot be converted, or the file is
 * neither GB2312/GBK nor UTF-8; the TXT file keeps the lines before the bad
 * one).  errText (100 bytes) receives the error text; every refusal is also
 * logged at level 2 ("Csv2Txt(<csvPath>) 返回值 <code>：<text>").  The TXT
 * file is written through a temporary file beside it and renamed into
 * place; a write that fails (a full disk) leaves the TXT file as it was.
 * The CSV file is read once, whole.  A UTF-8 file, with or without its
 * byte-order mark, is converted to GB2312/GBK first and converts like its
 * GB2312 twin (a file without the mark is GB2312/GBK when it is valid
 * GB2312 text, or valid GBK with a UTF-8 character outside a plate list's
 * scripts; otherwise UTF-8 when it is valid UTF-8; see docs/integration.md
 * section 8.1); a character GBK cannot hold is
 * refused with its row.  Rows that are empty or hold only ',' (and blanks)
 * are skipped; the first other row is the header, and rows keep their
 * numbers in the texts.  Each header line defines the columns afresh,
 * and nothing of an earlier line or conversion carries over.  A line longer
 * than 1023 bytes with its line end, with more than 36 fields, with an
 * opening quote that is never closed, or with a closing quote followed by
 * anything but ',' or the line end is refused with code -12 and its text
 * (ErrorInfo), naming the row and the field where the fault was found
 * (column A for an over-long line).  Fields are
 * cut to 49 bytes without splitting a two-byte GB2312 character.
 *
 * The conversion keeps module-level state; the library serialises it, so
 * these functions may be called from several threads at once. */
QV_API int Csv2Txt(const char *csvPath, const char *txtPath, char *errText);
QV_API int iscsvfield(const char *path, char *errText);
QV_API int csvchr_conv(char *line, char *out, char separator,
                       char outSeparator, int lineIndex, char *errText);
#ifdef QV_CXX_CONST
QV_API int istime(const char *text) QV_CXX_SYMBOL(_Z6istimePc);
#else
QV_API int istime(char *text);
#endif
QV_API int csvtime_conv(char *text, char *out, long *seconds);
QV_API int ErrorInfo(int code, int row, int column, char *dst);

/* Log writer and file-system utilities.  WriteLog cuts a line at 2047
 * bytes; a line is lost when no directory can be had.  The two mutex
 * functions do nothing and return 0: the log lock is static.  _splitpath
 * gives empty outputs for a path longer than 259 characters (null outputs
 * are skipped); CreateDirectory returns 0 without creating anything for a
 * null path or one longer than 254 characters.  Log_StrReplace: out needs
 * room for the whole path. */
QV_API void WriteLog(int level, int sender, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;
QV_API int Log_CreatGlobalMutex();
QV_API int Log_destroyGlobalMutex();
QV_API int Log_StrReplace(char *path, char *out);
QV_API void _splitpath(const char *path, char *drive, char *dir, char *fname,
                       char *ext);
QV_API int CreateDirectory(const char *path, char *ignored);
QV_API char *GetModuleFileName(char *ignored, char *buffer, int size);

/* GB2312 <-> UTF-8: 0 converted, -1 failed (also null pointers or negative
 * lengths).  out is cleared to outLength zero bytes first. */
#ifdef QV_CXX_CONST
QV_API int code_convert(const char *from, const char *to, const char *in,
                        unsigned int inLength, char *out,
                        unsigned int outLength)
    QV_CXX_SYMBOL(_Z12code_convertPKcS0_PcjS1_j);
QV_API int utf8Togb2312(const char *in, int inLength, char *out, int outLength)
    QV_CXX_SYMBOL(_Z12utf8Togb2312PciS_i);
QV_API int gb2312Toutf8(const char *in, unsigned int inLength, char *out,
                        unsigned int outLength)
    QV_CXX_SYMBOL(_Z12gb2312Toutf8PcjS_j);
#else
QV_API int code_convert(const char *from, const char *to, char *in,
                        unsigned int inLength, char *out,
                        unsigned int outLength);
QV_API int utf8Togb2312(char *in, int inLength, char *out, int outLength);
QV_API int gb2312Toutf8(char *in, unsigned int inLength, char *out,
                        unsigned int outLength);
#endif

#endif /* __cplusplus */


/* ---- errors with words, listen address, allowed cameras, work directory ---
 * (C linkage) */

#ifdef __cplusplus
extern "C" {
#endif

#define QV_REASON_NOT_ALLOWED 10   /* link event: the address, or in naming */
                                   /* mode 2 the device ID, is not on the   */
                                   /* camera allow-list                     */

/* The words for a result: function is the function's name as in this
 * header ("SocketInit", "qvparkImportWhiteList", "Csv2Txt"), code what it
 * returned.  Every result this header documents for a function has its own
 * text; any other pair gives the one text "未说明的返回值" (undocumented
 * result).  Static strings, never null, never to be freed; GB2312, or UTF-8
 * while qvparkSetTextEncoding(QV_TEXT_UTF8) is in force. */
QV_API const char *qvparkErrorText(const char *function, int code);

/* The system error (errno value) behind the calling thread's last failure
 * of SocketInit, qvparkSocketInitOn, qvparkImportWhiteList, Csv2Txt,
 * qvparkSetWhiteListWorkDir or qvparkSetCameraAllowList; 0 when that call
 * succeeded or failed for no system reason.  Kept per thread; strerror()
 * gives its text. */
QV_API int qvparkLastSystemError(void);

/* SocketInit listening on one local IPv4 address only (address null, ""
 * or "0.0.0.0": every address, as SocketInit).  Results as SocketInit; -1
 * also for an address that is no dotted IPv4 address, -4 with
 * EADDRNOTAVAIL for one that is not this host's. */
QV_API int qvparkSocketInitOn(const char *address, int port);

/* Which cameras may connect.  list: items separated by ',', ';' or blanks,
 * each an IPv4 address ("10.1.2.3"), a network ("10.1.2.0/24") or a device
 * ID (any other text CheckIDStr accepts).  With address items, a connection
 * from any other address is closed as soon as it is accepted; with ID
 * items, in naming mode 2, a camera announcing any other ID is refused and
 * closed.  Refusals are link events (QV_EVENT_REFUSED,
 * QV_REASON_NOT_ALLOWED), logged and reported at most once per address and
 * minute (the log line counts those not reported).  null or "" lets every
 * camera in (the default).  0 set; -1 an item that is neither (errno
 * EINVAL), -4 more than 256 items; the list in force is then unchanged.
 * Also QVPARK_CAMERA_ALLOW in the environment (read by SocketInit).  Takes
 * effect for the next connection; connected cameras stay. */
QV_API int qvparkSetCameraAllowList(const char *list);

/* Whether the list in force admits a camera: 0 when its address (dotted
 * IPv4) is outside every address and network item, or, in naming mode 2,
 * its device ID is not among the ID items; 1 otherwise (also for a part
 * that is null, "" or no address: only what is known is judged).  For an
 * application that tidies up after cameras taken off the list. */
QV_API int qvparkCameraAllowed(const char *address, const char *id);

/* Where qvparkImportWhiteList writes the TXT twin of a CSV white list:
 * dir, created when missing (mode 0700, parents too); null goes back to the
 * default, a directory of this process that is made on first use,
 * "<TMPDIR or /tmp>/qvpark-wl-<pid>-XXXXXX" (mode 0700).  The twin is
 * named after the CSV file ("list.csv" gives "list.txt").  0 set; -1 dir
 * "" or longer than 150 bytes; -3 it cannot be made or written (see
 * qvparkLastSystemError), the setting unchanged.  Also QVPARK_WHITELIST_DIR
 * in the environment (read by SocketInit). */
QV_API int qvparkSetWhiteListWorkDir(const char *dir);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QVPARK_H */
