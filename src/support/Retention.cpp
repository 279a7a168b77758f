// Retention of the library's own files: the dated picture tree below the
// save root and the daily log files, bounded by age and by total size,
// oldest first.
//
// Off unless set (qvparkSetRetention, or the environment at SocketInit).
// While the server runs and retention is on, a thread of its own sweeps at
// idle priority (SCHED_IDLE, idle I/O class): the receive loop never waits
// for a disk, and the table lock is never taken here.
//
// Only names the library writes are ever removed: below "<root>CaptureImage/"
// the day directories "YYYY-MM-DD", the camera directories in them, the hour
// directories "HH" in those, and in them the files "YYYYMMDDHHMMSS_*.jpg";
// in the log directory the files "ZiDeziDaviri_YYYYMMDD.log".  Anything
// else, and every symbolic link, is left alone; a directory is removed only
// when empty.  A file changed in the last kProtectS seconds is kept: its
// path was just handed to the application, or it is the log being written.
#include "qvpark_internal.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

static const int kSweepEveryS = 600;       // and at once after a setting
static const long long kProtectS = 600;
static const int kMaxDays = 36500;
static const int kCandidates = 256;        // oldest files taken per round
static const int kDayNames = 4096;         // day directories per sweep
static const size_t kPathMax = 512;
// Removals come in small batches with a pause between: a removal goes
// through the file system's journal, which the picture and log writes of
// the receive loop wait for too.  At most ~3,200 files a second.
static const unsigned int kBatch = 32;
static const long kPauseNs = 10 * 1000 * 1000;

static std::atomic<int> g_retDays{0};
static std::atomic<int> g_retPictureMB{0};
static std::atomic<int> g_retLogMB{0};
static std::atomic<unsigned int> g_retSweeps{0};

// The thread: started while the server runs and retention is on.
static std::mutex g_retMutex;
static std::condition_variable g_retCv;
static bool g_retServerOn = false;   // guarded by g_retMutex, as are these
static bool g_retThreadOn = false;
static std::atomic<bool> g_retStop{false};
static bool g_retKick = false;
static pthread_t g_retThread;

bool Retention_On()
{
    return g_retDays.load() > 0 || g_retPictureMB.load() > 0 || g_retLogMB.load() > 0;
}

void Retention_Get(int *days, int *pictureMaxMB, int *logMaxMB)
{
    *days = g_retDays.load();
    *pictureMaxMB = g_retPictureMB.load();
    *logMaxMB = g_retLogMB.load();
}

unsigned int Retention_Sweeps() { return g_retSweeps.load(); }

// ---- names the library writes ----------------------------------------------------

static bool Digits(const char *p, int n)
{
    for (int i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

static bool IsDayName(const char *n)
{
    return strlen(n) == 10 && Digits(n, 4) && n[4] == '-' && Digits(n + 5, 2) &&
           n[7] == '-' && Digits(n + 8, 2);
}

static bool IsHourName(const char *n) { return strlen(n) == 2 && Digits(n, 2); }

static bool IsPictureName(const char *n)
{
    size_t len = strlen(n);
    return len > 19 && Digits(n, 14) && n[14] == '_' && strcmp(n + len - 4, ".jpg") == 0;
}

static bool IsLogName(const char *n)
{
    return strlen(n) == 25 && strncmp(n, "ZiDeziDaviri_", 13) == 0 && Digits(n + 13, 8) &&
           strcmp(n + 21, ".log") == 0;
}

static bool Join(char *out, const char *dir, const char *name)
{
    size_t len = strlen(dir);
    int n = snprintf(out, kPathMax, "%s%s%s", dir, len > 0 && dir[len - 1] == '/' ? "" : "/",
                     name);
    return n > 0 && static_cast<size_t>(n) < kPathMax;
}

// ---- one sweep ---------------------------------------------------------------------

struct Candidate {
    char path[kPathMax];
    time_t mtime;
    long long size;
};

struct SweepState {
    time_t now;
    time_t ageCutoff;        // older than this goes; 0: no age bound
    long long total;         // bytes kept so far
    unsigned int removed;
    long long removedBytes;
    unsigned int failed;     // removals the system refused
    // The oldest removable files seen in this round (collecting).
    Candidate *cand;
    int candCount;
    bool collecting;
    char today[16], yesterday[16];   // day directory names
    bool dirsMayGo;                  // the day being walked is neither
};

static Candidate g_cand[kCandidates];   // this thread's alone
static char g_days[kDayNames][16];

static bool Protected(const SweepState &s, const struct stat &st)
{
    return st.st_mtime > s.now - kProtectS;
}

static bool CandidateOlder(const Candidate &a, const Candidate &b)
{
    return a.mtime < b.mtime || (a.mtime == b.mtime && strcmp(a.path, b.path) < 0);
}

// Keeps the kCandidates oldest (a max-heap on the newest of them).
static void Collect(SweepState &s, const char *path, const struct stat &st)
{
    Candidate c;
    snprintf(c.path, sizeof c.path, "%s", path);
    c.mtime = st.st_mtime;
    c.size = static_cast<long long>(st.st_size);
    if (s.candCount < kCandidates) {
        s.cand[s.candCount++] = c;
        std::push_heap(s.cand, s.cand + s.candCount, CandidateOlder);
    } else if (CandidateOlder(c, s.cand[0])) {
        std::pop_heap(s.cand, s.cand + s.candCount, CandidateOlder);
        s.cand[s.candCount - 1] = c;
        std::push_heap(s.cand, s.cand + s.candCount, CandidateOlder);
    }
}

static bool RemoveFile(SweepState &s, const char *path, long long size)
{
    // SocketClose waits for this thread: a stop ends the sweep at once.
    if (g_retStop.load())
        return false;
    if (unlink(path) != 0) {
        // The first failure of a sweep is named; the rest are counted.
        if (errno != ENOENT && s.failed++ == 0) {
            char cause[128];
            WriteLog(QV_LOG_WARN, QV_SENDER_SERVER, "retention: cannot remove %s: %s\n", path,
                     ErrorText(errno, cause, sizeof cause));
        }
        return false;
    }
    ++s.removed;
    s.removedBytes += size;
    if (s.removed % kBatch == 0) {
        struct timespec pause = {0, kPauseNs};
        nanosleep(&pause, nullptr);
    }
    // Each file only at the trace level: a line takes the log lock, which
    // the receive loop needs for its own, and this thread may wait long for
    // a processor while holding it.  The sweep's totals are one line.
    WriteLog(QV_LOG_TRACE, QV_SENDER_SERVER, "retention: removed %s (%lld bytes)\n", path,
             size);
    return true;
}

// A file of ours: removed when past the age, else counted (and, collecting,
// offered as a candidate).
static void VisitFile(SweepState &s, const char *path, const struct stat &st,
                      bool keep = false)
{
    bool fresh = keep || Protected(s, st);
    if (!s.collecting && !fresh && s.ageCutoff != 0 && st.st_mtime < s.ageCutoff &&
        RemoveFile(s, path, static_cast<long long>(st.st_size)))
        return;
    if (!s.collecting)
        s.total += static_cast<long long>(st.st_size);
    else if (!fresh)
        Collect(s, path, st);
}

// The empty directory dir.  Not below today's or yesterday's day: the
// picture writer makes those directories just before it writes into them.
static void RemoveIfEmpty(const SweepState &s, const char *dir)
{
    struct stat st;
    if (!s.dirsMayGo || lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    rmdir(dir);   // fails, as it should, when not empty
}

static void DayName(time_t t, char out[16])
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    localtime_r(&t, &tm);
    strftime(out, 16, "%Y-%m-%d", &tm);
}

static void EnterDay(SweepState &s, const char *dayName)
{
    s.dirsMayGo = strcmp(dayName, s.today) != 0 && strcmp(dayName, s.yesterday) != 0;
}

// Every picture of one day directory: <day>/<camera>/<hour>/<file>.
static void WalkDay(SweepState &s, const char *dayPath)
{
    DIR *day = opendir(dayPath);
    if (day == nullptr)
        return;
    char camPath[kPathMax], hourPath[kPathMax], filePath[kPathMax];
    struct stat st;
    while (struct dirent *c = readdir(day)) {
        if (c->d_name[0] == '.' || !Join(camPath, dayPath, c->d_name) ||
            lstat(camPath, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        DIR *cam = opendir(camPath);
        if (cam == nullptr)
            continue;
        while (struct dirent *h = readdir(cam)) {
            if (!IsHourName(h->d_name) || !Join(hourPath, camPath, h->d_name) ||
                lstat(hourPath, &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            DIR *hour = opendir(hourPath);
            if (hour == nullptr)
                continue;
            while (struct dirent *f = g_retStop.load() ? nullptr : readdir(hour)) {
                if (IsPictureName(f->d_name) && Join(filePath, hourPath, f->d_name) &&
                    lstat(filePath, &st) == 0 && S_ISREG(st.st_mode))
                    VisitFile(s, filePath, st);
            }
            closedir(hour);
            if (!s.collecting)
                RemoveIfEmpty(s, hourPath);
        }
        closedir(cam);
        if (!s.collecting)
            RemoveIfEmpty(s, camPath);
    }
    closedir(day);
    if (!s.collecting)
        RemoveIfEmpty(s, dayPath);
}

// The hour, camera and day directories of a day that are empty now.
static void RemoveEmptied(const SweepState &s, const char *dayPath)
{
    DIR *day = opendir(dayPath);
    if (day == nullptr)
        return;
    char camPath[kPathMax], hourPath[kPathMax];
    while (struct dirent *c = readdir(day)) {
        if (c->d_name[0] == '.' || !Join(camPath, dayPath, c->d_name))
            continue;
        if (DIR *cam = opendir(camPath)) {
            while (struct dirent *h = readdir(cam))
                if (IsHourName(h->d_name) && Join(hourPath, camPath, h->d_name))
                    RemoveIfEmpty(s, hourPath);
            closedir(cam);
        }
        RemoveIfEmpty(s, camPath);
    }
    closedir(day);
    RemoveIfEmpty(s, dayPath);
}

static int CompareDayNames(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The day directories below tree, oldest first (their names sort by date).
static int ListDays(const char *tree)
{
    DIR *d = opendir(tree);
    if (d == nullptr)
        return 0;
    int n = 0;
    char path[kPathMax];
    struct stat st;
    while (struct dirent *e = readdir(d)) {
        if (!IsDayName(e->d_name) || !Join(path, tree, e->d_name) || lstat(path, &st) != 0 ||
            !S_ISDIR(st.st_mode))
            continue;
        if (n < kDayNames) {
            snprintf(g_days[n++], sizeof g_days[0], "%s", e->d_name);
        } else {
            // More days than the list holds: keep the oldest ones.
            int newest = 0;
            for (int k = 1; k < n; ++k)
                if (strcmp(g_days[k], g_days[newest]) > 0)
                    newest = k;
            if (strcmp(e->d_name, g_days[newest]) < 0)
                snprintf(g_days[newest], sizeof g_days[0], "%s", e->d_name);
        }
    }
    closedir(d);
    qsort(g_days, static_cast<size_t>(n), sizeof g_days[0], CompareDayNames);
    return n;
}

// Removes the oldest candidates of a round until total fits; false when
// the round removed nothing (nothing more can go).
static bool RemoveOldest(SweepState &s, long long maxBytes)
{
    std::sort(s.cand, s.cand + s.candCount, CandidateOlder);
    bool any = false;
    for (int k = 0; k < s.candCount && s.total > maxBytes; ++k)
        if (RemoveFile(s, s.cand[k].path, s.cand[k].size)) {
            s.total -= s.cand[k].size;
            any = true;
        }
    return any;
}

static void SweepPictures(const char *root, time_t ageCutoff, long long maxBytes, time_t now)
{
    char tree[kPathMax];
    int len = snprintf(tree, sizeof tree, "%sCaptureImage", root);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof tree)
        return;
    SweepState s;
    memset(&s, 0, sizeof s);
    s.now = now;
    s.ageCutoff = ageCutoff;
    s.cand = g_cand;
    DayName(now, s.today);
    DayName(now - 86400, s.yesterday);
    int days = ListDays(tree);
    char dayPath[kPathMax];
    for (int k = 0; k < days && !g_retStop.load(); ++k)
        if (Join(dayPath, tree, g_days[k])) {
            EnterDay(s, g_days[k]);
            WalkDay(s, dayPath);
        }
    // Over the size: the oldest days first, each in rounds of its oldest.
    for (int k = 0; k < days && maxBytes > 0 && s.total > maxBytes && !g_retStop.load(); ++k) {
        if (!Join(dayPath, tree, g_days[k]))
            continue;
        EnterDay(s, g_days[k]);
        for (;;) {
            s.collecting = true;
            s.candCount = 0;
            WalkDay(s, dayPath);
            s.collecting = false;
            int taken = s.candCount;
            if (!RemoveOldest(s, maxBytes) || taken < kCandidates ||
                s.total <= maxBytes || g_retStop.load())
                break;
        }
        RemoveEmptied(s, dayPath);
    }
    if (s.removed > 0 || s.failed > 0)
        WriteLog(s.failed > 0 ? QV_LOG_WARN : QV_LOG_INFO, QV_SENDER_SERVER,
                 "retention: removed %u pictures (%lld bytes) below %s; %lld bytes kept; "
                 "%u could not be removed\n",
                 s.removed, s.removedBytes, tree, s.total, s.failed);
}

// Every log file of ours in dir; false when dir cannot be read.
static bool ScanLogs(SweepState &s, const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return false;
    // Today's file is the one being written, however long it was quiet.
    char today[40];
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    localtime_r(&s.now, &tm);
    strftime(today, sizeof today, "ZiDeziDaviri_%Y%m%d.log", &tm);
    char path[kPathMax];
    struct stat st;
    while (struct dirent *e = g_retStop.load() ? nullptr : readdir(d))
        if (IsLogName(e->d_name) && Join(path, dir, e->d_name) && lstat(path, &st) == 0 &&
            S_ISREG(st.st_mode))
            VisitFile(s, path, st, strcmp(e->d_name, today) == 0);
    closedir(d);
    return true;
}

static void SweepLogs(const char *dir, time_t ageCutoff, long long maxBytes, time_t now)
{
    SweepState s;
    memset(&s, 0, sizeof s);
    s.now = now;
    s.ageCutoff = ageCutoff;
    s.cand = g_cand;
    if (!ScanLogs(s, dir))
        return;
    while (maxBytes > 0 && s.total > maxBytes && !g_retStop.load()) {
        s.collecting = true;
        s.candCount = 0;
        ScanLogs(s, dir);
        s.collecting = false;
        int taken = s.candCount;
        if (!RemoveOldest(s, maxBytes) || taken < kCandidates)
            break;
    }
    if (s.removed > 0 || s.failed > 0)
        WriteLog(s.failed > 0 ? QV_LOG_WARN : QV_LOG_INFO, QV_SENDER_SERVER,
                 "retention: removed %u log files (%lld bytes) from %s; %lld bytes kept; "
                 "%u could not be removed\n",
                 s.removed, s.removedBytes, dir, s.total, s.failed);
}

void Retention_Sweep()
{
    const int days = g_retDays.load(), picMB = g_retPictureMB.load(), logMB = g_retLogMB.load();
    if (days <= 0 && picMB <= 0 && logMB <= 0)
        return;
    time_t now = static_cast<time_t>(Clock_Now());
    time_t cutoff = days > 0 ? now - static_cast<time_t>(days) * 86400 : 0;
    char dir[200];
    Settings_GetSaveImagePath(dir);
    if (dir[0] != '\0' && (days > 0 || picMB > 0))
        SweepPictures(dir, cutoff, static_cast<long long>(picMB) << 20, now);
    Settings_GetLogDir(dir);
    if (dir[0] != '\0' && (days > 0 || logMB > 0))
        SweepLogs(dir, cutoff, static_cast<long long>(logMB) << 20, now);
    g_retSweeps.fetch_add(1);
}

// ---- the thread ------------------------------------------------------------------

static void *RetentionThread(void *)
{
    Cancel_OffForThisThread();
    pthread_setname_np(pthread_self(), "qvpark-retain");
    // Idle priority for the processor and the disk: what it does can wait.
    struct sched_param none;
    memset(&none, 0, sizeof none);
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
#ifdef SYS_ioprio_set
    const int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
    syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
#endif
    std::unique_lock<std::mutex> lock(g_retMutex);
    while (!g_retStop) {
        g_retKick = false;
        lock.unlock();
        Retention_Sweep();
        lock.lock();
        g_retCv.wait_for(lock, std::chrono::seconds(kSweepEveryS),
                         [] { return g_retStop || g_retKick; });
    }
    return nullptr;
}

// g_retMutex held.
static void StartThreadLocked()
{
    if (g_retThreadOn || !g_retServerOn || !Retention_On())
        return;
    g_retStop = false;
    g_retKick = false;
    if (pthread_create(&g_retThread, nullptr, RetentionThread, nullptr) == 0) {
        g_retThreadOn = true;
    } else {
        char cause[128];
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "retention: thread start failed: %s\n",
                 ErrorText(errno, cause, sizeof cause));
    }
}

void Retention_ServerStarted()
{
    std::lock_guard<std::mutex> lock(g_retMutex);
    g_retServerOn = true;
    StartThreadLocked();
}

void Retention_ServerStopped()
{
    std::unique_lock<std::mutex> lock(g_retMutex);
    g_retServerOn = false;
    if (!g_retThreadOn)
        return;
    g_retStop = true;
    g_retCv.notify_all();
    lock.unlock();
    pthread_join(g_retThread, nullptr);
    lock.lock();
    g_retThreadOn = false;
}

void Retention_ForgetInChild()
{
    // The parent's thread is not in this process; its lock may be held.
    new (&g_retMutex) std::mutex;
    new (&g_retCv) std::condition_variable;
    g_retThreadOn = false;
    g_retServerOn = false;
}

extern "C" int qvparkSetRetention(int days, int pictureMaxMB, int logMaxMB)
{
    if (days < 0 || days > kMaxDays || pictureMaxMB < 0 || logMaxMB < 0)
        return -1;
    g_retDays.store(days);
    g_retPictureMB.store(pictureMaxMB);
    g_retLogMB.store(logMaxMB);
    WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
             "retention: days %d, pictures %d MB, logs %d MB (0: no bound)\n", days,
             pictureMaxMB, logMaxMB);
    std::lock_guard<std::mutex> lock(g_retMutex);
    StartThreadLocked();
    g_retKick = true;
    g_retCv.notify_all();
    return 0;
}
