// The daily log file: one line per call, filtered by level and sender,
// appended under the log lock.  The day's file stays open between lines; it
// is opened again when the day or the directory changes, or when the file
// was removed or replaced (a rotation), so every line still lands in the
// file of its name.
#include "qvpark_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Static so that lines written before SocketInit, and after SocketClose, are
// serialised as well; never destroyed because another thread may take it.
static pthread_mutex_t g_hMutex_log = PTHREAD_MUTEX_INITIALIZER;

static std::atomic<LogClockFun> g_logClock{nullptr};

// The open day's file; guarded by the log lock.  Kept open only while the
// server runs, so a library that is not running holds no descriptor.
static bool g_logKeepOpen = false;
static int g_logFd = -1;
static char g_logPath[300];
static dev_t g_logDev;
static ino_t g_logIno;
// Watches the open file and its directory for a rename, a removal or a
// replacement, so that a line costs one read of this descriptor instead of
// a stat of the path; -1 when the system gives none (then: stat per line).
static int g_logWatch = -1;
// What the watch's directory events mean: a change of the entry name in
// the directory of watch wd (an ancestor of the log directory, followed or
// not) may make the path name another directory.
struct LogWatchedName {
    int wd;
    char name[256];
};
static const int kWatchedNames = 64;
static LogWatchedName g_watchedNames[kWatchedNames];
static int g_watchedCount = 0;
static int g_fileWd = -1;

// The outcome of this thread's last writing of lines, reported once the log
// lock is released (the report may write a line itself).
struct LogOutcome {
    bool wrote;      // something was to be written
    bool failed;
    int step;        // QV_STEP_*
    int err;
    char dir[300];   // the directory, or the level that could not be made
    unsigned int lost;
};
static thread_local LogOutcome t_outcome;

// The plate-result line, written on the receive loop after the application
// has had the picture, is held and written together with the next ones:
// one write for many plates.  Held lines wait at most kLogHoldMs, never
// while the loop is idle (it writes them before it waits), and never behind
// any other line, which writes what is held first, so the file keeps the
// order of the calls.
static const long long kLogHoldMs = 20;
static char g_held[32768];   // about 200 plate lines: one write each 20 ms at most rates
static std::atomic<size_t> g_heldLen{0};
static char g_heldPath[300];
static long long g_heldSinceMs = 0;
static thread_local bool t_holdLines = false;

int Log_CreatGlobalMutex() { return 0; }

int Log_destroyGlobalMutex() { return 0; }

void Log_SetClock(LogClockFun clock) { g_logClock.store(clock); }

// The fixed pieces of a line's prefix, with their lengths.
struct LogName {
    const char *text;
    size_t length;
};
#define LOG_NAME(text) {text, sizeof text - 1}

static const LogName kLevelNames[] = {
    LOG_NAME("[FATAL]"), LOG_NAME("[ERROR]"), LOG_NAME("[WARN]"), LOG_NAME("[INFO]"),
    LOG_NAME("[DEBUG]"), LOG_NAME("[TRACE]"), LOG_NAME("[ALL]")};
static const LogName kOtherLevel = LOG_NAME("[OTHER]");
static const LogName kServerName = LOG_NAME("(Server)");
static const LogName kClientName = LOG_NAME("(Client)");
static const LogName kLedName = LOG_NAME("(LED)");
static const LogName kOtherSender = LOG_NAME("(OTHER)");
#undef LOG_NAME

static const LogName &LevelName(int level)
{
    return level >= 1 && level <= 7 ? kLevelNames[level - 1] : kOtherLevel;
}

static const LogName &SenderName(int sender)
{
    if (sender == QV_SENDER_SERVER)
        return kServerName;
    if (sender == QV_SENDER_CLIENT)
        return kClientName;
    if (sender == QV_SENDER_LED)
        return kLedName;
    return kOtherSender;
}

int LogLevel(int level, char *text)
{
    if (text != nullptr)
        snprintf(text, 10, "%s", LevelName(level).text);
    return 0;
}

int LogSender(int sender, char *text)
{
    if (text != nullptr)
        snprintf(text, 10, "%s", SenderName(sender).text);
    return 0;
}

int Log_SubTypeFilter(int senderSet, int sender)
{
    if (senderSet == 7)
        return 1;
    if (senderSet < 1 || senderSet > 6)
        return 0;
    if (sender != QV_SENDER_SERVER && sender != QV_SENDER_CLIENT &&
        sender != QV_SENDER_LED)
        return 0;
    return (senderSet & sender) != 0;
}

int Log_CreateDirectory(char *dir)
{
    if (dir == nullptr)
        return 0;
    size_t len = strlen(dir);
    if (len > 0 && dir[len - 1] == '/')
        dir[len - 1] = '\0';

    char drive[4], parentDir[260], fname[260], ext[260];
    _splitpath(dir, drive, parentDir, fname, ext);
    char parent[264];
    snprintf(parent, sizeof parent, "%s%s", drive, parentDir);
    // The parent is always shorter than dir, so the recursion ends.
    if (parent[0] != '\0' && strlen(parent) < strlen(dir) &&
        access(parent, F_OK) != 0)
        Log_CreateDirectory(parent);
    return CreateDirectory(dir, nullptr);
}

// The directory of the log files, filling in the default on first use.
// False when no directory can be had (the line is lost then).
static bool Log_CurrentDir(char dir[200])
{
    Settings_GetLogDir(dir);
    if (dir[0] != '\0')
        return true;
    char program[260];
    if (GetModuleFileName(nullptr, program, sizeof program) == nullptr)
        return false;
    char def[200];
    int n = snprintf(def, sizeof def, "%s/Log", program);
    if (n < 0 || n >= static_cast<int>(sizeof def))
        return false;  // would be cut: a wrong directory is worse than none
    FileUtils_BeginQuiet();
    CreateDirectory(def, nullptr);   // a failure shows when the file is opened
    FileUtils_EndQuiet(nullptr, 0);
    Settings_SetLogDirIfEmpty(def);
    Settings_GetLogDir(dir);  // another thread may have set it meanwhile
    return dir[0] != '\0';
}

// The file name and the stamp of the lines of one second.
struct LogStamp {
    time_t second;
    char dir[200];
    char path[300];
    char timeText[128];
    size_t timeLength;
};

// This thread's file name and stamp for now, null when there is no
// directory or the name does not fit.  Valid until the thread's next call.
static const LogStamp *Log_CreatLogName()
{
    char dir[200];
    if (!Log_CurrentDir(dir))
        return nullptr;

    LogClockFun clock = g_logClock.load();
    time_t now = static_cast<time_t>(clock != nullptr ? clock() : Clock_Now());
    // The name and stamp change once a second: the lines of one second
    // share one local-time conversion (per thread, so no lock).
    static thread_local LogStamp cache = {static_cast<time_t>(-1), "", "", "", 0};
    if (cache.second == now && strcmp(cache.dir, dir) == 0)
        return &cache;
    struct tm tmNow;
    memset(&tmNow, 0, sizeof tmNow);
    localtime_r(&now, &tmNow);
    char path[300];
    int n = snprintf(path, sizeof path, "%s/ZiDeziDaviri_%04d%02d%02d.log", dir,
                     tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday);
    if (n < 0 || n >= static_cast<int>(sizeof path))
        return nullptr;
    snprintf(cache.timeText, sizeof cache.timeText, "[%04d-%02d-%02d %02d:%02d:%02d]",
             tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour,
             tmNow.tm_min, tmNow.tm_sec);
    cache.timeLength = strnlen(cache.timeText, sizeof cache.timeText - 1);
    cache.second = now;
    memcpy(cache.dir, dir, sizeof cache.dir);
    memcpy(cache.path, path, sizeof cache.path);
    return &cache;
}

static void Log_CloseFile()
{
    if (g_logFd >= 0)
        close(g_logFd);
    g_logFd = -1;
    if (g_logWatch >= 0)
        close(g_logWatch);
    g_logWatch = -1;
    g_watchedCount = 0;
    g_fileWd = -1;
}

// Log lock held.  True when the open file may have been moved, removed or
// replaced since the last line: an event came, or there is no watch.
static bool Log_FileMayHaveChanged()
{
    if (g_logWatch < 0)
        return true;
    char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    bool any = false;
    ssize_t n;
    while ((n = read(g_logWatch, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const struct inotify_event *e =
                reinterpret_cast<const struct inotify_event *>(events + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            if (e->wd == g_fileWd ||
                (e->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) != 0) {
                any = true;
                continue;
            }
            // Other entries of an ancestor come and go without concern.
            for (int k = 0; k < g_watchedCount && !any; ++k)
                if (g_watchedNames[k].wd == e->wd && e->len > 0 &&
                    strcmp(g_watchedNames[k].name, e->name) == 0)
                    any = true;
        }
    }
    return any;
}

// Log lock held.  Watches every directory on the way to dir (as written,
// and as resolved when a symbolic link is on the way) for its own move or
// removal, and the directory that holds a link on the way for a change of
// that entry: a parent renamed or a link switched makes the path name
// another directory.  Entries of other names (a busy /tmp) are not watched.
// False when a watch could not be added.
static bool Log_WatchWay(const char *dir)
{
    char way[300];
    snprintf(way, sizeof way, "%s", dir);
    size_t len = strlen(way);
    while (len > 1 && way[len - 1] == '/')
        way[--len] = '\0';
    // The levels: "/a/b/c" gives ("/", "a"), ("/a", "b"), ("/a/b", "c");
    // a relative "a/b" starts at ".".
    size_t start = way[0] == '/' ? 1 : 0;
    size_t nameFrom = start;
    for (size_t i = start; i <= len; ++i) {
        if (i < len && way[i] != '/')
            continue;
        if (i == nameFrom) {   // "//": an empty level
            nameFrom = i + 1;
            continue;
        }
        char level[300];
        snprintf(level, sizeof level, "%.*s", static_cast<int>(i), way);
        if (inotify_add_watch(g_logWatch, level,
                              IN_MOVE_SELF | IN_DELETE_SELF | IN_MASK_ADD) < 0)
            return false;
        struct stat st;
        if (lstat(level, &st) == 0 && S_ISLNK(st.st_mode)) {
            char parent[300];
            if (nameFrom == 0)
                snprintf(parent, sizeof parent, ".");
            else if (nameFrom == 1 && way[0] == '/')
                snprintf(parent, sizeof parent, "/");
            else
                snprintf(parent, sizeof parent, "%.*s", static_cast<int>(nameFrom - 1), way);
            if (g_watchedCount == kWatchedNames)
                return false;
            int wd = inotify_add_watch(g_logWatch, parent,
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_MASK_ADD | IN_ONLYDIR);
            if (wd < 0)
                return false;
            LogWatchedName &w = g_watchedNames[g_watchedCount++];
            w.wd = wd;
            snprintf(w.name, sizeof w.name, "%.*s", static_cast<int>(i - nameFrom),
                     way + nameFrom);
        }
        nameFrom = i + 1;
    }
    return true;
}

// A forked child must not read the parent's events (they would be gone for
// the parent): it drops its copy and checks by stat.  The parent's held
// lines are the parent's to write.
static void Log_ForgetWatchInChild()
{
    if (g_logWatch >= 0)
        close(g_logWatch);
    g_logWatch = -1;
    g_heldLen.store(0);
}

static void Log_WatchFile(const char *path, const struct stat &opened)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, Log_ForgetWatchInChild); });
    g_logWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_logWatch < 0)
        return;
    // A link-count change is how a removal or a replacement shows while the
    // file is open; the directory's own move or removal too.
    char dir[300];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (slash != nullptr)
        *slash = '\0';
    g_watchedCount = 0;
    g_fileWd = inotify_add_watch(g_logWatch, path, IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    bool watched = g_fileWd >= 0 &&
                   (slash == nullptr || dir[0] == '\0' ||
                    inotify_add_watch(g_logWatch, dir,
                                      IN_MOVE_SELF | IN_DELETE_SELF | IN_MASK_ADD) >= 0);
    if (watched && slash != nullptr && dir[0] != '\0') {
        watched = Log_WatchWay(dir);
        char real[PATH_MAX];
        if (watched && realpath(dir, real) != nullptr && strcmp(real, dir) != 0)
            watched = Log_WatchWay(real);
    }
    if (!watched) {
        close(g_logWatch);
        g_logWatch = -1;
        g_watchedCount = 0;
        g_fileWd = -1;
        return;
    }
    // Moved between the open and the watch: the next line finds out.
    struct stat now;
    if (stat(path, &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
        close(g_logWatch);
        g_logWatch = -1;
    }
}

// Log lock held.  The descriptor of the file named path, opened (and its
// directory made) when the cached one is for another name or no longer is
// the file of that name; -1 when it cannot be opened.
static int Log_OpenFile(const char *path)
{
    struct stat st;
    if (g_logFd >= 0 && strcmp(path, g_logPath) == 0 &&
        (!Log_FileMayHaveChanged() ||
         (stat(path, &st) == 0 && st.st_dev == g_logDev && st.st_ino == g_logIno)))
        return g_logFd;
    Log_CloseFile();
    char dir[300];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    int mkdirErr = 0;
    char level[300] = "";
    if (slash != nullptr) {
        *slash = '\0';
        if (dir[0] != '\0' && access(dir, F_OK) != 0) {
            char work[300];
            memcpy(work, dir, sizeof work);
            FileUtils_BeginQuiet();
            Log_CreateDirectory(work);
            mkdirErr = FileUtils_EndQuiet(level, sizeof level);
        }
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && fd <= 2) {
        // A standard descriptor the application closed: the console lines
        // must not land in the log.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    if (fd < 0 || fstat(fd, &st) != 0) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        t_outcome.failed = true;
        t_outcome.step = mkdirErr != 0 ? QV_STEP_MKDIR : QV_STEP_OPEN;
        t_outcome.err = mkdirErr != 0 ? mkdirErr : err;
        snprintf(t_outcome.dir, sizeof t_outcome.dir, "%s", mkdirErr != 0 ? level : dir);
        return -1;
    }
    if (g_logKeepOpen)
        Log_WatchFile(path, st);
    g_logFd = fd;
    snprintf(g_logPath, sizeof g_logPath, "%s", path);
    g_logDev = st.st_dev;
    g_logIno = st.st_ino;
    return fd;
}

// Lines in bytes, for the count of lost ones.
static unsigned int Log_Lines(const char *bytes, size_t total)
{
    unsigned int lines = 0;
    for (const char *p = bytes, *end = bytes + total;
         p < end && (p = static_cast<const char *>(memchr(p, '\n', end - p))) != nullptr; ++p)
        ++lines;
    return lines > 0 ? lines : 1;
}

// Log lock held.  A write that fails (a full disk) is this thread's outcome.
static void Log_WriteAll(int fd, const char *bytes, size_t total)
{
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(fd, bytes + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : ENOSPC;
            t_outcome.failed = true;
            t_outcome.step = QV_STEP_WRITE;
            t_outcome.err = err;
            snprintf(t_outcome.dir, sizeof t_outcome.dir, "%s", g_logPath);
            char *slash = strrchr(t_outcome.dir, '/');
            if (slash != nullptr)
                *slash = '\0';
            // A file written short is reopened for the next line.
            Log_CloseFile();
            break;
        }
        done += static_cast<size_t>(n);
    }
}

// Log lock held: the start of a writing whose outcome is reported.
static void Log_BeginOutcome()
{
    t_outcome.wrote = false;
    t_outcome.failed = false;
    t_outcome.lost = 0;
    t_outcome.dir[0] = '\0';
}

// Without the log lock: the failure or recovery of this thread's writing.
static void Log_ReportOutcome(const char *dir)
{
    if (!t_outcome.wrote)
        return;
    if (t_outcome.failed)
        OutputFailure_Note(QV_FAIL_LOG, t_outcome.dir, t_outcome.step, t_outcome.err,
                           t_outcome.lost);
    else
        OutputFailure_Ok(QV_FAIL_LOG, dir);
}

// Log lock held.
static void Log_WriteHeld()
{
    size_t n = g_heldLen.load(std::memory_order_relaxed);
    if (n == 0)
        return;
    bool failedBefore = t_outcome.failed;
    t_outcome.failed = false;
    t_outcome.wrote = true;
    int fd = Log_OpenFile(g_heldPath);
    if (fd >= 0)
        Log_WriteAll(fd, g_held, n);
    if (t_outcome.failed)
        t_outcome.lost += Log_Lines(g_held, n);
    t_outcome.failed = t_outcome.failed || failedBefore;
    g_heldLen.store(0, std::memory_order_relaxed);
}

void Log_HoldOnThisThread(bool hold) { t_holdLines = hold; }

bool Log_HeldWaiting(long long nowMs, bool *due)
{
    if (g_heldLen.load(std::memory_order_relaxed) == 0)
        return false;
    // Read without the lock: a stale age only moves the write by a pass.
    *due = nowMs - g_heldSinceMs >= kLogHoldMs;
    return true;
}

void Log_WriteHeldNow()
{
    if (g_heldLen.load(std::memory_order_relaxed) == 0)
        return;
    CancelOff cancel;
    Cancel_Disable(&cancel);
    pthread_mutex_lock(&g_hMutex_log);
    Log_BeginOutcome();
    char dir[300];
    snprintf(dir, sizeof dir, "%s", g_heldPath);
    Log_WriteHeld();
    pthread_mutex_unlock(&g_hMutex_log);
    char *slash = strrchr(dir, '/');
    if (slash != nullptr)
        *slash = '\0';
    Log_ReportOutcome(dir);
    Cancel_Restore(&cancel);
}

void Log_KeepOpen(bool keep)
{
    CancelOff cancel;
    Cancel_Disable(&cancel);
    pthread_mutex_lock(&g_hMutex_log);
    Log_BeginOutcome();
    char dir[300];
    snprintf(dir, sizeof dir, "%s", g_heldPath);
    Log_WriteHeld();
    g_logKeepOpen = keep;
    if (!keep)
        Log_CloseFile();
    pthread_mutex_unlock(&g_hMutex_log);
    char *slash = strrchr(dir, '/');
    if (slash != nullptr)
        *slash = '\0';
    Log_ReportOutcome(dir);
    Cancel_Restore(&cancel);
}

bool Log_Wants(int level, int sender)
{
    return level <= g_iLogLevel.load() &&
           Log_SubTypeFilter(g_iLogSender.load(), sender) != 0;
}

// True when a byte of text, other than a final '\n', would be escaped.
static bool Log_HasControls(const char *text, size_t length)
{
    if (length > 0 && text[length - 1] == '\n')
        --length;
    // Four bytes a step: each test is non-zero exactly when one of the
    // bytes is below 0x20, or is 0x7F.
    size_t k = 0;
    for (; k + 4 <= length; k += 4) {
        uint32_t word;
        memcpy(&word, text + k, 4);
        const uint32_t del = word ^ 0x7F7F7F7Fu;
        if (((word - 0x20202020u) & ~word & 0x80808080u) != 0 ||
            ((del - 0x01010101u) & ~del & 0x80808080u) != 0)
            return true;
    }
    for (; k < length; ++k) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

void Log_WriteText(int level, int sender, const char *text, size_t length)
{
    const LogStamp *stamp = Log_CreatLogName();
    if (stamp == nullptr)
        return;
    const LogName &levelName = LevelName(level);
    const LogName &senderName = SenderName(sender);

    // The prefix: at most 127 + 7 + 8 + 2 bytes, always room for it.
    char line[2048];
    size_t used = stamp->timeLength;
    memcpy(line, stamp->timeText, used);
    memcpy(line + used, levelName.text, levelName.length);
    used += levelName.length;
    memcpy(line + used, senderName.text, senderName.length);
    used += senderName.length;
    line[used++] = ':';
    line[used++] = ' ';
    const size_t room = sizeof line - 1 - used;
    const size_t take = length < room ? length : room;
    memcpy(line + used, text, take);
    // A NUL ends the text, as it ends a formatted one.
    size_t total = used + strnlen(line + used, take);
    // A cut line still ends the line, so the next one starts on its own.
    if (length > room)
        line[total - 1] = '\n';
    line[total] = '\0';
    // One call, one line: control bytes that camera texts bring along never
    // start a line of their own.  The prefix holds none.
    const char *plain = line;
    char safe[2048];
    if (Log_HasControls(line + used, total - used)) {
        total = Log_EscapeControls(line, total, safe, sizeof safe);
        plain = safe;
    }
    char utf8[sizeof safe * 3 / 2 + 1];
    const char *bytes = Text_LogBytes(plain, &total, utf8, sizeof utf8);
    const char *path = stamp->path;

    // A thread cancelled while it holds the log lock would keep every later
    // line waiting; the file calls are cancellation points.
    CancelOff cancel;
    Cancel_Disable(&cancel);
    pthread_mutex_lock(&g_hMutex_log);
    Log_BeginOutcome();
    bool hold = t_holdLines && g_logKeepOpen && level >= QV_LOG_INFO &&
                total <= sizeof g_held;
    size_t held = g_heldLen.load(std::memory_order_relaxed);
    if (held > 0 && (!hold || strcmp(path, g_heldPath) != 0 ||
                     held + total > sizeof g_held)) {
        Log_WriteHeld();
        held = 0;
    }
    if (hold) {
        if (held == 0) {
            snprintf(g_heldPath, sizeof g_heldPath, "%s", path);
            g_heldSinceMs = MonotonicMs();
        }
        memcpy(g_held + held, bytes, total);
        g_heldLen.store(held + total, std::memory_order_relaxed);
        pthread_mutex_unlock(&g_hMutex_log);
        Log_ReportOutcome(stamp->dir);
        Cancel_Restore(&cancel);
        return;
    }
    bool failedBefore = t_outcome.failed;
    t_outcome.failed = false;
    t_outcome.wrote = true;
    int fd = Log_OpenFile(path);
    if (fd >= 0) {
        Log_WriteAll(fd, bytes, total);
        if (!g_logKeepOpen)
            Log_CloseFile();
    }
    if (t_outcome.failed)
        t_outcome.lost += 1;
    t_outcome.failed = t_outcome.failed || failedBefore;
    pthread_mutex_unlock(&g_hMutex_log);
    Log_ReportOutcome(stamp->dir);
    Cancel_Restore(&cancel);
}

void WriteLog(int level, int sender, const char *format, ...)
{
    if (!Log_Wants(level, sender) || format == nullptr)
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A failed conversion adds nothing.
    Log_WriteText(level, sender, text, n < 0 ? 0 : static_cast<size_t>(n));
}

size_t Log_PutInt(char *out, int value)
{
    // Through unsigned, so that INT_MIN has its digits too.
    unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value)
                                       : static_cast<unsigned int>(value);
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0)
        out[length++] = '-';
    while (n > 0)
        out[length++] = digits[--n];
    return length;
}

size_t Log_EscapeControls(const char *line, size_t length, char *out,
                          size_t outSize)
{
    static const char digits[] = "0123456789abcdef";
    if (outSize == 0)
        return 0;
    // The line's own end stays; every other control byte becomes \xNN.
    bool ends = length > 0 && line[length - 1] == '\n';
    size_t body = ends ? length - 1 : length;
    size_t room = outSize - (ends ? 2 : 1);
    size_t n = 0;
    for (size_t k = 0; k < body; ++k) {
        unsigned char c = static_cast<unsigned char>(line[k]);
        if (c < 0x20 || c == 0x7F) {
            if (n + 4 > room)
                break;
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = digits[c >> 4];
            out[n++] = digits[c & 0x0F];
        } else {
            if (n + 1 > room)
                break;
            out[n++] = static_cast<char>(c);
        }
    }
    if (ends)
        out[n++] = '\n';
    out[n] = '\0';
    return n;
}
