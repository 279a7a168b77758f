// Callback registration and the SDK settings: naming mode, log level,
// sender filter and directory, picture saving and the version text.
#include "qvpark_internal.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Keeps the process-wide callbacks and settings that exported functions change while other threads
// may read them. Callback pointers and numbers are atomics, so a reader sees the old or the new
// value and needs no lock. The two directories are fixed 200-byte texts that are written and read
// as whole arrays under one mutex. The enable functions check a caller's path before storing it,
// and build one from GetModuleFileName when the path is null.
std::atomic<RecvImageCallbackFun> gRecvImageCallback{nullptr};
std::atomic<QueryDeviceStateCallbackFun> g_QuerySignalAndStateCallback{nullptr};
std::atomic<QueryWhiteListProgressCallbackFun> g_QueryWhiteListProgress{nullptr};
std::atomic<int> g_iLogLevel{5};
std::atomic<int> g_iLogSender{7};

// The two directory texts are read by other threads (log writer, picture
// store) while the application may change them: only whole copies are
// handed out, under this lock.
static pthread_mutex_t g_settingsMutex = PTHREAD_MUTEX_INITIALIZER;
static char g_LogFileDir[200];
static char g_SaveImagePath[200];

// Both directory arrays are copied with this one size, so they must stay equally long. Inside the
// helpers sizeof would not work, because an array parameter is a pointer.
static const size_t kDirSize = sizeof g_LogFileDir;

// Copies the full array whatever the text's length, so out must really have 200 bytes. The
// terminator is written after the unlock because out belongs to the caller.
static void CopyLocked(char out[200], const char *from)
{
    pthread_mutex_lock(&g_settingsMutex);
    memcpy(out, from, kDirSize);
    pthread_mutex_unlock(&g_settingsMutex);
    out[kDirSize - 1] = '\0';
}

// Prepares the zero-padded value before locking, so the mutex is held for a single memcpy. Null
// stores an empty text; anything beyond 199 bytes is cut.
static void StoreLocked(char *to, const char *text)
{
    char value[200];
    memset(value, 0, sizeof value);
    if (text != nullptr) {
        size_t len = strnlen(text, kDirSize - 1);
        memcpy(value, text, len);
    }
    pthread_mutex_lock(&g_settingsMutex);
    memcpy(to, value, kDirSize);
    pthread_mutex_unlock(&g_settingsMutex);
}

void Settings_GetLogDir(char out[200]) { CopyLocked(out, g_LogFileDir); }

void Settings_SetLogDir(const char *dir) { StoreLocked(g_LogFileDir, dir); }

void Settings_GetSaveImagePath(char out[200])
{
    CopyLocked(out, g_SaveImagePath);
}

void Settings_SetSaveImagePath(const char *dir)
{
    StoreLocked(g_SaveImagePath, dir);
}

// The test for emptiness and the write share one lock hold, so two threads cannot both find the
// setting empty and overwrite each other. A directory that is already set is kept and gives false.
bool Settings_SetLogDirIfEmpty(const char *dir)
{
    if (dir == nullptr)
        return false;
    size_t len = strnlen(dir, kDirSize - 1);
    bool set = false;
    pthread_mutex_lock(&g_settingsMutex);
    if (g_LogFileDir[0] == '\0') {
        memset(g_LogFileDir, 0, kDirSize);
        memcpy(g_LogFileDir, dir, len);
        set = true;
    }
    pthread_mutex_unlock(&g_settingsMutex);
    return set;
}

// ---- registration ---------------------------------------------------------------

extern "C" int InitQVRecvImageCallbackFun(RecvImageCallbackFun callback)
{
    if (callback == nullptr) {
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER, "接收车牌识别结果函数指针未传入\n");
        return -1;
    }
    gRecvImageCallback.store(callback);
    return 0;
}

extern "C" int InitQVQueryWhiteListProgressCallbackFun(
    QueryWhiteListProgressCallbackFun callback)
{
    if (callback == nullptr)
        return -1;
    g_QueryWhiteListProgress.store(callback);
    return 0;
}

extern "C" int InitQVQueryDeviceStateCallbackFun(
    QueryDeviceStateCallbackFun callback)
{
    if (callback == nullptr) {
        WriteLog(QV_LOG_WARN, QV_SENDER_SERVER, "接收设备信号和状态函数指针未传入\n");
        return -1;
    }
    g_QuerySignalAndStateCallback.store(callback);
    return 0;
}

// ---- settings -----------------------------------------------------------------------

extern "C" int qvparkSetCommunicateWay(int way)
{
    if (way != QV_NAME_BY_IP && way != QV_NAME_BY_ID)
        return -1;
    g_ComWay.store(way);
    return 0;
}

// The caller's directory with exactly one '/' added when missing, or false
// when that does not fit the 200-byte setting.
static bool DirWithSlash(const char *path, char out[200])
{
    // The scan stops at 200, which is enough to know the text cannot fit. Without a slash 198
    // characters need 198 + 1 + 1 = 200 bytes and pass, while 199 need 201 and are refused; 199
    // ending in a slash pass.
    size_t len = strnlen(path, kDirSize);
    bool slash = len > 0 && path[len - 1] == '/';
    if (len + (slash ? 0 : 1) + 1 > kDirSize)
        return false;
    snprintf(out, kDirSize, slash ? "%s" : "%s/", path);
    return true;
}

// Returns 0 when switched off, 1 for the default directory and 2 for the caller's. A negative
// enable changes nothing. Level and sender are stored before the path is looked at, so they stay
// in force when the path gives -3.
extern "C" int qvparkEnableSaveLog(int enable, int logLevel, int logSender,
                                   char *path)
{
    if (enable == 0) {
        g_iLogLevel.store(0);
        return 0;
    }
    if (enable < 0)
        return 0;
    if (logLevel < 0 || logLevel > 7)
        return -1;
    if (logSender < 0 || logSender > 7)
        return -2;
    g_iLogLevel.store(logLevel);
    g_iLogSender.store(logSender);

    if (path == nullptr) {
        char program[260];
        if (GetModuleFileName(nullptr, program, sizeof program) == nullptr)
            return -3;
        char def[200];
        int n = snprintf(def, sizeof def, "%s/Log", program);
        if (n < 0 || n >= static_cast<int>(sizeof def))
            return -3;
        Settings_SetLogDir(def);
        CreateDirectory(def, nullptr);
        return 1;
    }
    if (path[0] == '\0')
        return -3;
    char dir[200];
    if (!DirWithSlash(path, dir))
        return -3;
    // A caller's directory must already exist; CreateDirectory is called for the default one
    // alone.
    if (access(path, F_OK) != 0) {
        Console_Printf("save log path is no exit\n");
        return -3;
    }
    Settings_SetLogDir(dir);
    return 2;
}

extern "C" int qvparkEnableSaveImage(int enable, char *path)
{
    if (enable <= 0) {
        // Null becomes the empty text in StoreLocked, which clears the path. Unlike the log
        // switch, a negative enable counts as off here.
        Settings_SetSaveImagePath(nullptr);
        return 0;
    }
    if (path == nullptr) {
        char program[260];
        if (GetModuleFileName(nullptr, program, sizeof program) == nullptr)
            return -1;
        char def[200];
        int n = snprintf(def, sizeof def, "%s/", program);
        if (n < 0 || n >= static_cast<int>(sizeof def))
            return -1;
        Settings_SetSaveImagePath(def);
        return 1;
    }
    if (path[0] == '\0')
        return -1;
    char dir[200];
    if (!DirWithSlash(path, dir))
        return -1;
    if (access(path, F_OK) != 0) {
        Console_Printf("save image parh is no exit\n");
        return -1;
    }
    Settings_SetSaveImagePath(dir);
    return 2;
}

extern "C" const char *qvparkGetSDKVersion(void)
{
    // Static storage keeps the returned pointer valid after the call; the caller must not free it.
    static const char version[] = QVPARK_VERSION_TEXT;
    return version;
}
