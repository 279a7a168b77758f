// Failures of the log and picture directories that speak: a directory that
// cannot be made, a file that cannot be opened or a write that fails is
// reported once per cause and directory (a line on standard error naming the
// path and the system error; for pictures also a log line), counted, and
// reported again when writing works once more.  qvparkGetOutputStatus hands
// out the counters with those of the console streams.
#include "qvpark_internal.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

struct FailureState {
    bool failing;
    int step;
    int err;
    char dir[256];
    unsigned int lostRun;        // lost since this failure began
    unsigned int failures;       // causes reported
    unsigned int lostTotal;
};

static pthread_mutex_t g_failMutex = PTHREAD_MUTEX_INITIALIZER;
static FailureState g_fail[2];
// Read without the lock on every line and picture: nothing to do while
// writing works.
static std::atomic<bool> g_failingNow[2];

static const char *KindText(int kind)
{
    return kind == QV_FAIL_LOG ? "log directory" : "picture directory";
}

static const char *StepText(int step)
{
    switch (step) {
    case QV_STEP_MKDIR: return "cannot be created";
    case QV_STEP_OPEN: return "file cannot be opened";
    case QV_STEP_NOT_DIR: return "is not a directory";
    default: return "file cannot be written";
    }
}

static const char *LostUnit(int kind) { return kind == QV_FAIL_LOG ? "lines" : "pictures"; }

void OutputFailure_Note(int kind, const char *dir, int step, int err, unsigned int lost)
{
    if (kind != QV_FAIL_LOG && kind != QV_FAIL_PICTURE)
        return;
    CancelOff cancel;
    Cancel_Disable(&cancel);
    pthread_mutex_lock(&g_failMutex);
    FailureState &f = g_fail[kind];
    f.lostTotal += lost;
    const char *d = dir != nullptr ? dir : "";
    if (f.failing && f.step == step && f.err == err && strncmp(f.dir, d, sizeof f.dir - 1) == 0) {
        f.lostRun += lost;
        pthread_mutex_unlock(&g_failMutex);
        Cancel_Restore(&cancel);
        return;
    }
    f.failing = true;
    f.step = step;
    f.err = err;
    snprintf(f.dir, sizeof f.dir, "%s", d);
    f.lostRun = lost;
    ++f.failures;
    g_failingNow[kind].store(true);
    char where[256];
    memcpy(where, f.dir, sizeof where);
    pthread_mutex_unlock(&g_failMutex);

    char buf[80];
    const char *why = ErrorText(err, buf, sizeof buf);
    Console_Error("qvpark: %s %s %s: %s\n", KindText(kind), where, StepText(step), why);
    // The log cannot say that it fails; a picture failure it can.
    if (kind == QV_FAIL_PICTURE)
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "图片目录%s无法写入:%s(%s),图片不再保存\n",
                 where, StepText(step), why);
    Cancel_Restore(&cancel);
}

void OutputFailure_Ok(int kind, const char *dir)
{
    if ((kind != QV_FAIL_LOG && kind != QV_FAIL_PICTURE) ||
        !g_failingNow[kind].load(std::memory_order_relaxed))
        return;
    CancelOff cancel;
    Cancel_Disable(&cancel);
    pthread_mutex_lock(&g_failMutex);
    FailureState &f = g_fail[kind];
    bool was = f.failing;
    f.failing = false;
    g_failingNow[kind].store(false);
    unsigned int lost = f.lostRun;
    f.lostRun = 0;
    pthread_mutex_unlock(&g_failMutex);
    if (was) {
        // dir may be a buffer that the log line below reuses.
        char d[300];
        snprintf(d, sizeof d, "%s", dir != nullptr ? dir : "");
        Console_Error("qvpark: %s %s writable again, %u %s lost\n", KindText(kind), d,
                      lost, LostUnit(kind));
        if (kind == QV_FAIL_LOG)
            WriteLog(QV_LOG_WARN, QV_SENDER_SERVER, "日志目录%s恢复可写,期间丢失%u行日志\n", d,
                     lost);
        else
            WriteLog(QV_LOG_WARN, QV_SENDER_SERVER, "图片目录%s恢复可写,期间%u张图片未保存\n",
                     d, lost);
    }
    Cancel_Restore(&cancel);
}

void OutputFailure_ForgetInChild()
{
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    g_failMutex = fresh;
}

extern "C" int qvparkGetOutputStatus(qvparkOutputStatus *status)
{
    if (status == nullptr || status->size < 8)
        return -1;
    qvparkOutputStatus s;
    memset(&s, 0, sizeof s);
    s.size = static_cast<unsigned int>(sizeof s);
    CancelOff cancel;
    Cancel_Disable(&cancel);
    pthread_mutex_lock(&g_failMutex);
    const FailureState &log = g_fail[QV_FAIL_LOG];
    const FailureState &pic = g_fail[QV_FAIL_PICTURE];
    s.logFailing = log.failing ? 1 : 0;
    s.logError = log.err;
    s.logFailures = log.failures;
    s.logLinesLost = log.lostTotal;
    memcpy(s.logDir, log.dir, sizeof s.logDir);
    s.pictureFailing = pic.failing ? 1 : 0;
    s.pictureError = pic.err;
    s.pictureFailures = pic.failures;
    s.picturesLost = pic.lostTotal;
    memcpy(s.pictureDir, pic.dir, sizeof s.pictureDir);
    pthread_mutex_unlock(&g_failMutex);
    Cancel_Restore(&cancel);
    s.stdoutLinesDropped = Console_DroppedLines(0);
    s.stderrLinesDropped = Console_DroppedLines(1);
    unsigned int room = status->size < sizeof s ? status->size
                                                : static_cast<unsigned int>(sizeof s);
    s.size = room;
    memcpy(status, &s, room);
    return 0;
}
