// Picture files: the dated tree below the save root (day, camera, hour), the
// file name with time, camera, confidence and plate label, the colour names,
// and the directory creation on the way.
//
// A picture file is always a new file holding one whole picture: a name that
// is taken (same camera, second, confidence and plate) gets "_2", "_3" and
// so on before ".jpg", and a file that could not be written in full is
// removed again.
//
// The camera name and the plate text come from the camera.  Before they
// become part of a path, '/' and control bytes (below 0x20, and 0x7F) are
// replaced by '_'; a camera name that starts with '.' ("." and ".." too) gets
// '_' for that first '.', and an empty camera name becomes "_".  So a camera
// can neither leave the save root nor its own hour directory.
#include "qvpark_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const int kPartMax = 255;   // label, file name and directory buffers
static const int kNameTries = 1000; // names tried for one picture

static bool UnsafePathByte(unsigned char c)
{
    return c == '/' || c < 0x20 || c == 0x7F;
}

// Camera input made harmless inside a file name: no '/', no control bytes.
static void SanitiseText(char *text)
{
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p)
        if (UnsafePathByte(*p))
            *p = '_';
}

// A whole path component from camera input: as above, and never ".", "..",
// a hidden name or empty.
static void SanitiseComponent(const char *in, char *out, size_t outSize)
{
    snprintf(out, outSize, "%s", in != nullptr && in[0] != '\0' ? in : "_");
    SanitiseText(out);
    if (out[0] == '.')
        out[0] = '_';
}

char *CarPlateColor2Str(int code, char *out)
{
    static const char *const names[] = {"白", "黑", "蓝", "黄", "绿"};
    if (out == nullptr || code < 1 || code > 5)
        return nullptr;
    memcpy(out, names[code - 1], 3);   // 2 GB2312 bytes and the terminator
    return out;
}

int CreateImageName(_IPCAMInfo *camera)
{
    if (camera == nullptr)
        return -1;
    // Without a folder there is no path: nothing to build (every picture
    // comes here).
    char root[200];
    Settings_GetSaveImagePath(root);
    if (root[0] == '\0')
        return -1;

    // Label: colour text (none for a code without one) and plate, as UTF-8.
    // The plate may fill all 15 bytes without a terminator.
    char gbLabel[kPartMax];
    char color[3] = "";
    CarPlateColor2Str(camera->plateColor, color);
    int gbLen = snprintf(gbLabel, sizeof gbLabel, "%s%.*s", color,
                         static_cast<int>(sizeof camera->plateNumber),
                         camera->plateNumber);
    if (gbLen < 0)
        gbLen = 0;
    if (gbLen >= kPartMax)
        gbLen = kPartMax - 1;
    char label[kPartMax];
    // One byte less than the buffer, so the converted text stays terminated.
    gb2312Toutf8(gbLabel, static_cast<unsigned int>(gbLen), label,
                 sizeof label - 1);
    label[sizeof label - 1] = '\0';
    SanitiseText(label);

    time_t now = static_cast<time_t>(Clock_Now());
    struct tm t;
    memset(&t, 0, sizeof t);
    localtime_r(&now, &t);

    char name[sizeof camera->ipAddress];
    SanitiseComponent(CameraName(camera), name, sizeof name);

    char fileName[kPartMax];
    // A label too long for the name is cut with it.
    if (snprintf(fileName, sizeof fileName, "%04d%02d%02d%02d%02d%02d_%s_%03d(%s)",
             t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
             t.tm_sec, name, camera->plateConfidence, label) < 0)
        fileName[0] = '\0';

    char dir[kPartMax];
    int n = snprintf(dir, sizeof dir, "%sCaptureImage/%04d-%02d-%02d/%s/%02d/",
                     root, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, name,
                     t.tm_hour);
    if (n < 0 || n >= static_cast<int>(sizeof dir))
        return -1;   // a cut directory would put the file somewhere else
    snprintf(camera->imagePath, sizeof camera->imagePath, "%s%s.jpg", dir,
             fileName);
    return 0;
}

// Everything before the last '/' of path into out (empty without one).  The
// same split as _splitpath's drive and directory, without its length limit,
// because a whole picture path may be longer than its working copy.
static void ParentOf(const char *path, char *out, size_t outSize)
{
    out[0] = '\0';
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return;
    size_t len = static_cast<size_t>(slash - path);
    if (len >= outSize)
        return;
    memcpy(out, path, len);
    out[len] = '\0';
}

int MyCreateDirectory(char *dirPath)
{
    if (dirPath == nullptr)
        return 0;
    size_t len = strlen(dirPath);
    if (len > 0 && dirPath[len - 1] == '/')
        dirPath[len - 1] = '\0';
    char parent[1024];
    ParentOf(dirPath, parent, sizeof parent);
    if (parent[0] != '\0' && access(parent, F_OK) != 0)
        MyCreateDirectory(parent);
    return CreateDirectory(dirPath, nullptr);
}

// Creates path as a new file (never an existing one) and writes the whole
// picture to it; a file written short is removed again.  0, or -3 it could
// not be created (errno in *err; EEXIST when the name is taken), -4 it could
// not be written in full (errno in *err).
// The directory that could not be made goes to failedDir with its errno in
// *mkdirErr (0: none failed); the library reports it once (OutputFailures).
static int WriteNew(const char *path, const unsigned char *image, int size,
                    int *err, int *mkdirErr, char *failedDir, size_t failedSize)
{
    char dir[1024];
    ParentOf(path, dir, sizeof dir);
    *mkdirErr = 0;
    if (dir[0] != '\0' && access(dir, F_OK) != 0) {
        FileUtils_BeginQuiet();
        MyCreateDirectory(dir);
        *mkdirErr = FileUtils_EndQuiet(failedDir, failedSize);
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 && fd <= 2) {
        // A standard descriptor the application closed: console lines must
        // not land in the picture.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
        if (fd < 0)
            unlink(path);
    }
    if (fd < 0) {
        *err = errno;
        if (*mkdirErr == 0)
            snprintf(failedDir, failedSize, "%s", dir);
        return -3;
    }
    size_t done = 0;
    const size_t total = static_cast<size_t>(size);
    while (done < total) {
        ssize_t n = write(fd, image + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            close(fd);
            unlink(path);
            return -4;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        *err = errno;
        unlink(path);
        return -4;
    }
    return 0;
}

int SaveImageFile(unsigned char *image, int imageSize, char *path)
{
    if (image == nullptr || imageSize < 0 || path == nullptr)
        return -1;
    if (path[0] == '\0')
        return 1;
    int err = 0, mkdirErr = 0;
    char failedDir[256];
    return WriteNew(path, image, imageSize, &err, &mkdirErr, failedDir, sizeof failedDir);
}

int ImageStorage_SaveNew(const unsigned char *image, int imageSize, char *path,
                         size_t pathSize, char *cause, size_t causeSize)
{
    if (path == nullptr || path[0] == '\0')
        return 1;
    cause[0] = '\0';
    if (image == nullptr || imageSize < 0) {
        snprintf(cause, causeSize, "没有图片数据");
        return -1;
    }
    char candidate[1024];
    snprintf(candidate, sizeof candidate, "%s", path);
    // "<name>.jpg" taken: "<name>_2.jpg", "<name>_3.jpg" and so on.
    size_t len = strlen(path);
    size_t stem = len >= 4 && strcmp(path + len - 4, ".jpg") == 0 ? len - 4 : len;
    int err = 0, mkdirErr = 0;
    char failedDir[256] = "";
    int r = -3;
    for (int n = 1; n <= kNameTries; ++n) {
        if (n > 1) {
            int w = snprintf(candidate, sizeof candidate, "%.*s_%d%s",
                             static_cast<int>(stem), path, n, path + stem);
            if (w < 0 || static_cast<size_t>(w) >= sizeof candidate ||
                static_cast<size_t>(w) >= pathSize) {
                snprintf(cause, causeSize, "文件名已被占用且无法改名");
                return -3;
            }
        }
        r = WriteNew(candidate, image, imageSize, &err, &mkdirErr, failedDir,
                     sizeof failedDir);
        if (r != -3 || err != EEXIST)
            break;
    }
    char why[80];
    char dir[1024];
    ParentOf(candidate, dir, sizeof dir);
    if (r == 0) {
        snprintf(path, pathSize, "%s", candidate);
        OutputFailure_Ok(QV_FAIL_PICTURE, dir);
        return 0;
    }
    // Reported once per cause and directory; a taken name is no failure of
    // the directory.
    if (mkdirErr != 0)
        OutputFailure_Note(QV_FAIL_PICTURE, failedDir, QV_STEP_MKDIR, mkdirErr, 1);
    else if (r == -3 && err != EEXIST)
        OutputFailure_Note(QV_FAIL_PICTURE, dir, QV_STEP_OPEN, err, 1);
    else if (r == -4)
        OutputFailure_Note(QV_FAIL_PICTURE, dir, QV_STEP_WRITE, err, 1);
    if (r == -3 && err == EEXIST)
        snprintf(cause, causeSize, "同名文件过多");
    else if (r == -3 && (err == ENOENT || err == ENOTDIR))
        snprintf(cause, causeSize, "图片目录无法创建(%s)", ErrorText(err, why, sizeof why));
    else if (r == -3)
        snprintf(cause, causeSize, "图片文件无法创建(%s)", ErrorText(err, why, sizeof why));
    else
        snprintf(cause, causeSize, "图片写入不完整(%s)", ErrorText(err, why, sizeof why));
    if (candidate[0] != '\0' && r == -4)
        snprintf(path, pathSize, "%s", candidate);   // the name that was tried
    return r;
}
