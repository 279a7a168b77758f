// Writing a TXT white-list file so that it is either whole or not there: the
// bytes go to a temporary file in the same directory (same file system, so
// the rename cannot copy), every write, the flush and the close are checked,
// and only then is it renamed over the TXT path.  A reader of the TXT path
// therefore sees the old file or the new one, never a part, and a full disk
// leaves no partial file behind.
#include "qvpark_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

static std::atomic<unsigned int> g_twinSerial{0};

int Twin_Open(const char *path, TwinFile *twin)
{
    twin->fd = -1;
    twin->tmpPath[0] = '\0';
    if (path == NULL)
        return EINVAL;
    int n = snprintf(twin->tmpPath, sizeof twin->tmpPath, "%s.%ld.%u.tmp", path,
                     (long)getpid(), g_twinSerial.fetch_add(1) + 1);
    if (n < 0 || n >= (int)sizeof twin->tmpPath) {
        twin->tmpPath[0] = '\0';
        return ENAMETOOLONG;
    }
    // The mode of a file made with fopen "wb": 0666 less the umask.
    twin->fd = open(twin->tmpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (twin->fd < 0) {
        int e = errno;
        twin->tmpPath[0] = '\0';
        return e;
    }
    return 0;
}

void Twin_Abandon(TwinFile *twin)
{
    if (twin->fd >= 0)
        close(twin->fd);
    twin->fd = -1;
    if (twin->tmpPath[0] != '\0')
        unlink(twin->tmpPath);
    twin->tmpPath[0] = '\0';
}

int Twin_Commit(TwinFile *twin, const char *path, const unsigned char *bytes,
                size_t size)
{
    if (twin->fd < 0)
        return EBADF;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(twin->fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = n < 0 ? errno : ENOSPC;
            Twin_Abandon(twin);
            return e;
        }
        done += (size_t)n;
    }
    int fd = twin->fd;
    twin->fd = -1;
    if (close(fd) != 0) {
        int e = errno;
        Twin_Abandon(twin);
        return e;
    }
    if (rename(twin->tmpPath, path) != 0) {
        int e = errno;
        Twin_Abandon(twin);
        return e;
    }
    twin->tmpPath[0] = '\0';
    return 0;
}
