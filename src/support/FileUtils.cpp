// File-system utilities shared by the log writer, the picture store and the
// settings: path splitting, directory creation, the program directory.
#include "qvpark_internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Splits paths, creates chains of directories and finds the running program's directory, working
// on the caller's buffers or on fixed stack copies. Paths over these limits are refused, not cut,
// because a shortened path would name another place.
static const size_t kSplitCopyMax = 259;   // working copies of the splitters
static const size_t kCreateCopyMax = 254;  // leaves room for '/' and the end

// Copies path up to and including its last slash: "a/b/c" gives "a/b/". Each slash in path is
// overwritten with a zero byte, so path must be writable and reads as "a" afterwards.
int Log_StrReplace(char *path, char *out)
{
    if (path == nullptr || out == nullptr)
        return 0;
    out[0] = '\0';
    size_t used = 0;
    char *segment = path;
    char *slash;
    while ((slash = strchr(segment, '/')) != nullptr) {
        *slash = '\0';
        size_t len = strlen(segment);
        memcpy(out + used, segment, len);
        used += len;
        out[used++] = '/';
        out[used] = '\0';
        segment = slash + 1;
    }
    return 0;
}

static void SetText(char *dst, const char *src, size_t len)
{
    // A null destination lets a caller of _splitpath skip a part it does not need.
    if (dst == nullptr)
        return;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

static void _split_whole_name(const char *name, char *fname, char *ext)
{
    // The last dot decides and stays with the extension: "a.tar.gz" gives "a.tar" and ".gz".
    const char *dot = strrchr(name, '.');
    if (dot != nullptr) {
        SetText(ext, dot, strlen(dot));
        SetText(fname, name, static_cast<size_t>(dot - name));
    } else {
        SetText(fname, name, strlen(name));
        SetText(ext, "", 0);
    }
}

void _splitpath(const char *path, char *drive, char *dir, char *fname,
                char *ext)
{
    SetText(drive, "", 0);
    SetText(dir, "", 0);
    SetText(fname, "", 0);
    SetText(ext, "", 0);
    if (path == nullptr || path[0] == '\0')
        return;
    size_t len = strnlen(path, kSplitCopyMax + 1);
    if (len > kSplitCopyMax)
        return;  // does not fit the working copy: refused, outputs empty
    char copy[kSplitCopyMax + 1];
    memcpy(copy, path, len);
    copy[len] = '\0';

    // A trailing slash makes the whole path the directory, slash kept: "/a/" gives "/a/".
    // Otherwise the separating slash is dropped: "/a/b.txt" gives "/a", "b" and ".txt".
    if (copy[len - 1] == '/') {
        SetText(dir, copy, len);
        return;
    }
    char *slash = strrchr(copy, '/');
    if (slash != nullptr) {
        SetText(dir, copy, static_cast<size_t>(slash - copy));
        _split_whole_name(slash + 1, fname, ext);
    } else {
        _split_whole_name(copy, fname, ext);
    }
}

// The library's own callers report a failed level once per cause
// (OutputFailures.cpp) instead of a line per call: while quiet, the first
// failure of this thread is kept for them.
static thread_local int t_quiet = 0;
static thread_local int t_failedErr = 0;
static thread_local char t_failedLevel[kCreateCopyMax + 2];

void FileUtils_BeginQuiet()
{
    if (t_quiet++ == 0) {
        t_failedErr = 0;
        t_failedLevel[0] = '\0';
    }
}

int FileUtils_EndQuiet(char *level, size_t size)
{
    if (t_quiet > 0)
        --t_quiet;
    if (level != nullptr && size > 0)
        snprintf(level, size, "%s", t_failedLevel);
    return t_failedErr;
}

int CreateDirectory(const char *path, char *ignored)
{
    (void)ignored;
    if (path == nullptr)
        return 0;
    size_t len = strnlen(path, kCreateCopyMax + 1);
    if (len > kCreateCopyMax)
        return 0;  // does not fit the working copy: nothing is created
    char copy[kCreateCopyMax + 2];
    memcpy(copy, path, len);
    copy[len] = '\0';
    if (len > 0 && copy[len - 1] != '/') {
        copy[len++] = '/';
        copy[len] = '\0';
    }
    // The first character is skipped: a leading '/' is not a level.
    for (size_t i = 1; i < len; ++i) {
        if (copy[i] != '/')
            continue;
        copy[i] = '\0';
        if (access(copy, F_OK) != 0 && mkdir(copy, 0755) != 0) {
            int err = errno;
            if (t_quiet > 0) {
                if (t_failedErr == 0) {
                    t_failedErr = err;
                    memcpy(t_failedLevel, copy, i + 1);
                }
            } else {
                // perror's form, through the writer that never blocks.
                char why[80];
                Console_Error("mkdir   error: %s\n", ErrorText(err, why, sizeof why));
            }
            return 0;
        }
        copy[i] = '/';
    }
    return 1;
}

char *GetModuleFileName(char *ignored, char *buffer, int size)
{
    (void)ignored;
    if (buffer == nullptr || size < 2)
        return nullptr;
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buffer, static_cast<size_t>(size - 1));
    // A completely filled buffer may hold a cut path, so it counts as a failure: with size 260, at
    // most 258 bytes are accepted.
    if (n < 0 || n >= size - 1)
        return nullptr;
    buffer[n] = '\0';
    char *slash = strrchr(buffer, '/');
    if (slash != nullptr)
        *slash = '\0';
    return buffer;
}
