// Settings from the environment, applied by SocketInit: operators can turn
// the log up, move it, save pictures or silence the console without a new
// build of the application.  Each variable applied overrides what the
// setting functions set before SocketInit; calls after SocketInit override
// it in turn.  A value that is not valid (for a directory: a path that is
// not a directory and cannot be made one) is ignored with a log line.
#include "qvpark_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

// A whole decimal number lo..hi; false for anything else.
static bool ReadRange(const char *text, int lo, int hi, int *value)
{
    if (text == nullptr || text[0] == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || v < lo || v > hi)
        return false;
    *value = static_cast<int>(v);
    return true;
}

static void Ignored(const char *name, const char *value)
{
    WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "环境变量%s的值无效,已忽略:%s\n",
             name, value);
}

// "utf8"/"utf-8" or "gb2312"/"gbk" (any case).
static int ReadEncoding(const char *text)
{
    if (strcasecmp(text, "utf8") == 0 || strcasecmp(text, "utf-8") == 0)
        return QV_TEXT_UTF8;
    if (strcasecmp(text, "gb2312") == 0 || strcasecmp(text, "gbk") == 0)
        return QV_TEXT_GB2312;
    return -1;
}

// The log directory keeps the level in force (0 stays 0: the log off).
static bool LogInto(char *dir)
{
    int level = g_iLogLevel.load();
    bool ok = qvparkEnableSaveLog(2, level, g_iLogSender.load(), dir) == 2;
    g_iLogLevel.store(level);
    return ok;
}

static bool SaveInto(char *dir) { return qvparkEnableSaveImage(2, dir) == 2; }

// Creates the directory when missing, then hands it to use.  A path that
// names anything but a directory (a regular file, or below one) is refused:
// every line or picture would be lost there.
static bool UseDirectory(const char *value, bool (*use)(char *dir))
{
    char dir[200];
    if (value[0] == '\0' || strlen(value) >= sizeof dir - 1)
        return false;
    snprintf(dir, sizeof dir, "%s", value);
    char work[200];
    memcpy(work, dir, sizeof work);
    FileUtils_BeginQuiet();
    Log_CreateDirectory(work);   // it may drop a trailing '/'
    FileUtils_EndQuiet(nullptr, 0);
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return use(dir);
}

// Each of the three retention values that is set replaces its own; the
// others keep what the application set.
static void ApplyRetention()
{
    static const char *const names[3] = {"QVPARK_RETENTION_DAYS", "QVPARK_RETENTION_PICTURES_MB",
                                         "QVPARK_RETENTION_LOGS_MB"};
    static const int highest[3] = {36500, 0x7FFFFFFF, 0x7FFFFFFF};
    int value[3];
    Retention_Get(&value[0], &value[1], &value[2]);
    bool any = false;
    for (int k = 0; k < 3; ++k) {
        const char *v = getenv(names[k]);
        if (v == nullptr)
            continue;
        if (ReadRange(v, 0, highest[k], &value[k]))
            any = true;
        else
            Ignored(names[k], v);
    }
    if (any)
        qvparkSetRetention(value[0], value[1], value[2]);
}

void Settings_ApplyEnvironment()
{
    const char *v;
    int n;
    if ((v = getenv("QVPARK_CONSOLE")) != nullptr) {
        if (ReadRange(v, 0, 1, &n))
            qvparkSetConsoleOutput(n);
        else
            Ignored("QVPARK_CONSOLE", v);
    }
    if ((v = getenv("QVPARK_CONSOLE_DIAGNOSTICS")) != nullptr) {
        if (ReadRange(v, 0, 1, &n))
            qvparkSetConsoleDiagnostics(n);
        else
            Ignored("QVPARK_CONSOLE_DIAGNOSTICS", v);
    }
    if ((v = getenv("QVPARK_LOG_ENCODING")) != nullptr) {
        if ((n = ReadEncoding(v)) >= 0)
            qvparkSetLogEncoding(n);
        else
            Ignored("QVPARK_LOG_ENCODING", v);
    }
    if ((v = getenv("QVPARK_TEXT_ENCODING")) != nullptr) {
        if ((n = ReadEncoding(v)) >= 0)
            qvparkSetTextEncoding(n);
        else
            Ignored("QVPARK_TEXT_ENCODING", v);
    }
    if ((v = getenv("QVPARK_LOG_LEVEL")) != nullptr) {
        if (ReadRange(v, 0, 7, &n))
            g_iLogLevel.store(n);
        else
            Ignored("QVPARK_LOG_LEVEL", v);
    }
    if ((v = getenv("QVPARK_LOG_SENDER")) != nullptr) {
        if (ReadRange(v, 0, 7, &n))
            g_iLogSender.store(n);
        else
            Ignored("QVPARK_LOG_SENDER", v);
    }
    ApplyRetention();
    if ((v = getenv("QVPARK_LOG_DIR")) != nullptr && !UseDirectory(v, LogInto))
        Ignored("QVPARK_LOG_DIR", v);
    if ((v = getenv("QVPARK_IMAGE_DIR")) != nullptr && !UseDirectory(v, SaveInto))
        Ignored("QVPARK_IMAGE_DIR", v);
    CameraAllow_ApplyEnvironment();
    WorkDir_ApplyEnvironment();
}
