// Where the import writes the TXT twin of a CSV white list.  Beside the CSV
// file it would land in the application's data (or a clone's sources), and
// a CSV file in a read-only directory would fail as if it were bad; so the
// twin goes to a work directory: the one set (function or environment), or
// by default one of this process under the system's temporary directory,
// made with mkdtemp on first use (mode 0700: no other user can plant a
// file or a link where the twin is written).
#include "qvpark_internal.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace {

const size_t kDirMax = 150;   // leaves room for the twin's name in 199 bytes

std::mutex g_dirMutex;
char g_setDir[kDirMax + 1];      // "" = the default
char g_defaultDir[kDirMax + 1];  // "" until made

bool IsWritableDir(const char *dir)
{
    struct stat st;
    if (stat(dir, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return access(dir, W_OK | X_OK) == 0;
}

// mkdir -p with mode 0700 for what it makes; 0 or an errno value.
int MakeDirs(const char *dir)
{
    char path[kDirMax + 1];
    snprintf(path, sizeof path, "%s", dir);
    for (char *p = path + 1; *p != '\0'; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(path, 0700) != 0 && errno != EEXIST)
            return errno;
        *p = '/';
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return errno;
    return IsWritableDir(path) ? 0 : errno;
}

// The default directory, made when missing (also after a cleaner removed
// it).  0 or an errno value; dir names what was tried.
int DefaultDir(char *dir, size_t size)
{
    const char *tmp = getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] != '/' || strlen(tmp) > kDirMax - 40)
        tmp = "/tmp";
    size_t tmpLength = strlen(tmp);
    // Kept while it is there and TMPDIR still names its parent.
    if (g_defaultDir[0] != '\0' && strncmp(g_defaultDir, tmp, tmpLength) == 0 &&
        g_defaultDir[tmpLength] == '/' && IsWritableDir(g_defaultDir)) {
        snprintf(dir, size, "%s", g_defaultDir);
        return 0;
    }
    char templ[kDirMax + 1];
    snprintf(templ, sizeof templ, "%s/qvpark-wl-%ld-XXXXXX", tmp,
             static_cast<long>(getpid()));
    snprintf(dir, size, "%s", templ);
    if (mkdtemp(templ) == nullptr)
        return errno;
    memcpy(g_defaultDir, templ, sizeof g_defaultDir);
    snprintf(dir, size, "%s", g_defaultDir);
    return 0;
}

// 0, -1 (empty or too long) or -3 with errno set.
int SetDir(const char *dir)
{
    if (dir == nullptr) {
        std::lock_guard<std::mutex> guard(g_dirMutex);
        g_setDir[0] = '\0';
        return 0;
    }
    size_t n = strlen(dir);
    if (n == 0 || n > kDirMax)
        return -1;
    int e = MakeDirs(dir);
    if (e != 0) {
        errno = e;
        return -3;
    }
    std::lock_guard<std::mutex> guard(g_dirMutex);
    snprintf(g_setDir, sizeof g_setDir, "%s", dir);
    // One trailing '/' is enough for the twin's path.
    while (n > 1 && g_setDir[n - 1] == '/')
        g_setDir[--n] = '\0';
    return 0;
}

}  // namespace

extern "C" int qvparkSetWhiteListWorkDir(const char *dir)
{
    int r = SetDir(dir);
    int e = r == -3 ? errno : 0;
    SysErr_Set(e);
    if (r == -3) {
        char why[80];
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                 "白名单工作目录%s无法使用:%s\n", dir, ErrorText(e, why, sizeof why));
    } else if (r == 0) {
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "白名单工作目录:%s\n",
                 dir != nullptr ? dir : "(默认)");
    }
    return r;
}

void WorkDir_ApplyEnvironment()
{
    const char *v = getenv("QVPARK_WHITELIST_DIR");
    if (v != nullptr && SetDir(v) != 0)
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "环境变量%s的值无效,已忽略:%s\n",
                 "QVPARK_WHITELIST_DIR", v);
}

int WorkDir_TwinPath(const char *csvPath, char *txtPath, size_t txtSize,
                     char *dir, size_t dirSize)
{
    // The twin's name: the CSV file's name up to its last '.', plus ".txt".
    const char *slash = strrchr(csvPath, '/');
    const char *name = slash != nullptr ? slash + 1 : csvPath;
    const char *dot = strrchr(name, '.');
    size_t stem = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
    if (stem == 0) {
        name = "whitelist";
        stem = strlen(name);
    }
    int e = 0;
    {
        std::lock_guard<std::mutex> guard(g_dirMutex);
        if (g_setDir[0] != '\0') {
            snprintf(dir, dirSize, "%s", g_setDir);
            e = IsWritableDir(g_setDir) ? 0 : MakeDirs(g_setDir);
        } else {
            e = DefaultDir(dir, dirSize);
        }
    }
    if (e != 0)
        return e;
    int n = snprintf(txtPath, txtSize, "%s/%.*s.txt", dir, static_cast<int>(stem), name);
    if (n < 0 || static_cast<size_t>(n) >= txtSize)
        return ENAMETOOLONG;
    return 0;
}
