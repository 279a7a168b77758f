// White-list transfer: the TXT white-list file goes to a camera in frames of
// code 151, a header frame with size and MD5 digest, then data frames of
// 1000 file bytes, each one after the camera acknowledged the frame before.
// The camera's acknowledgements drive the record's import state.
//
// Locking: every white-list member is touched with the table lock held.  The
// receive thread holds it while it handles acknowledgements and F frames and
// while it removes a record; qvparkImportWhiteList holds it from the look-up
// until the header frame is out.  The CSV conversion and the digest run
// before, without it.  The progress callback runs with it released.
#include "qvpark_internal.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>


enum {
    kPathSize = 1024,      // application's path, 1023 bytes at most
    kTxtPathSize = 200,    // TXT path, 199 bytes at most
    kDataBytes = 1000,     // file bytes per data frame
    kCode = 151,
};

static void ClearMembers(_IPCAMInfo *camera)
{
    if (camera->whiteListFile != NULL)
        fclose(camera->whiteListFile);
    camera->whiteListFile = NULL;
    camera->whiteListState = QV_WL_NONE;
    camera->whiteListFileSize = 0;
    camera->whiteListPacketCount = 0;
    camera->whiteListBytesSent = 0;
    camera->whiteListNextIndex = 0;
    camera->whiteListProgress = 0;
    camera->whiteListFCount = 0;
}

static bool StatFile(const char *path, struct stat *st)
{
    return stat(path, st) == 0;
}

// True when the TXT twin exists and is at least as new as the CSV file.
static bool TwinIsFresh(const char *csvPath, const char *txtPath)
{
    struct stat c, t;
    if (!StatFile(txtPath, &t) || !StatFile(csvPath, &c))
        return false;
    if (t.st_mtim.tv_sec != c.st_mtim.tv_sec)
        return t.st_mtim.tv_sec > c.st_mtim.tv_sec;
    return t.st_mtim.tv_nsec >= c.st_mtim.tv_nsec;
}

// Starts the import on one record: steps from clearing the members to the
// header frame.  Table lock held by the caller.
static int StartOne(_IPCAMInfo *camera, const char *txtPath,
                    const unsigned char digest[16], const char *logName,
                    const char *path)
{
    ClearMembers(camera);

    FILE *f = fopen(txtPath, "rbe");
    if (f == NULL)
        return -5;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);   // a directory or device is no white-list file
        return -5;
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return -5;
    }
    long size = ftell(f);
    if (size <= 0 || size > QV_WHITELIST_MAX) {
        fclose(f);
        return -6;
    }
    rewind(f);
    camera->whiteListFile = f;
    camera->whiteListFileSize = (int)size;
    camera->whiteListPacketCount =
        (int)(size / kDataBytes + (size % kDataBytes ? 1 : 0)) + 1;

    byte payload[22];
    payload[0] = 0;
    payload[1] = 0;
    payload[2] = (byte)((unsigned long)size >> 24);
    payload[3] = (byte)((unsigned long)size >> 16);
    payload[4] = (byte)((unsigned long)size >> 8);
    payload[5] = (byte)size;
    memcpy(payload + 6, digest, 16);

    Packet packet;
    memset(&packet, 0, sizeof(packet));
    if (MakePacketData(&packet, NextTimeStamp(), kCode,
                       (unsigned short)camera->whiteListPacketCount, 0,
                       sizeof(payload), payload) != 0) {
        fclose(f);
        camera->whiteListFile = NULL;
        return -3;
    }
    // The camera may answer at once: the state must be in place before the
    // header leaves (the receive thread waits for the table lock meanwhile).
    camera->whiteListNextIndex = 1;
    camera->whiteListState = QV_WL_STARTED;
    SendPacketData(&packet, camera);
    WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
             "%s调用qvparkImportWhiteList(code:151)[白名单文件:%s]\n", logName,
             path);
    return 0;
}

// Decides the TXT file for path; converts a CSV file whose TXT twin is
// missing or older.  0, or the import's error code.
static int ChooseTxt(const char *target, const char *path, char *txtPath)
{
    if (strstr(path, ".csv") != NULL) {
        const char *dot = strrchr(path, '.');
        size_t stem = (size_t)(dot - path);
        if (stem + 4 >= kTxtPathSize)
            return -1;
        snprintf(txtPath, kTxtPathSize, "%.*s.txt", (int)stem, path);

        // One decision and conversion at a time: a second import of the same
        // list finds the fresh twin instead of rewriting it under the first.
        std::lock_guard<std::recursive_mutex> guard(g_wlConvMutex);
        if (TwinIsFresh(path, txtPath))
            return 0;
        char errText[100];
        errText[0] = '\0';
        int code = 0;
        if (Csv2TxtCode(path, txtPath, errText, &code) != 0) {
            // -13: the TXT file was not made, there is nothing to remove.
            if (code != -13 && code != -1)
                remove(txtPath);
            WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                     "%s调用qvparkImportWhiteList 返回值 -7：CSV文件转换失败,%s",
                     target, errText);
            return QV_ERR_CSV_CONVERSION;
        }
        return 0;
    }
    if (strstr(path, ".txt") != NULL) {
        if (strlen(path) >= kTxtPathSize)
            return -1;
        snprintf(txtPath, kTxtPathSize, "%s", path);
        return 0;
    }
    return -4;
}

extern "C" int qvparkImportWhiteList(char *target, const char *path)
{
    if (target == NULL || path == NULL)
        return -1;
    bool all = strcmp(target, "ALL") == 0;
    if (!all && CheckCameraName(target) < 0)
        return -1;
    if (strnlen(path, kPathSize) >= kPathSize)
        return -1;
    struct stat st;
    if (!StatFile(path, &st))
        return -1;

    char txtPath[kTxtPathSize];
    int r = ChooseTxt(target, path, txtPath);
    if (r != 0)
        return r;

    // The digest is the same for every camera; a file that cannot be read
    // is refused per camera with -5 below.
    unsigned char digest[16];
    memset(digest, 0, sizeof(digest));
    struct stat tst;
    if (StatFile(txtPath, &tst) && tst.st_size > 0 &&
        tst.st_size <= QV_WHITELIST_MAX)
        MD5File(txtPath, digest);

    Ipinfo_Mutex_lock();
    if (!all) {
        _IPCAMInfo *camera = GetTargetIPCAMInfo(target);
        if (camera == NULL) {
            Ipinfo_Mutex_unlock();
            WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                     "%s调用qvparkImportWhiteList 返回值 -2：未能获取该IP相关网络信息\n",
                     target);
            return -2;
        }
        r = StartOne(camera, txtPath, digest, target, path);
        Ipinfo_Mutex_unlock();
        return r;
    }
    // Held over the whole walk, so that no record moves under it and every
    // online camera is started exactly once.
    r = 0;
    for (int i = 0; i < QV_MAX_CAMERAS && r == 0; i++) {
        _IPCAMInfo *camera = &g_ipInfo[i];
        if (camera->linkState != QV_LINK_ONLINE)
            continue;
        char name[16];
        snprintf(name, sizeof(name), "%s", CameraName(camera));
        r = StartOne(camera, txtPath, digest, name, path);
    }
    Ipinfo_Mutex_unlock();
    return r;
}

extern "C" int qvparkQueryWhiteListProgress(char *target, int *progress,
                                            int *state)
{
    if (target == NULL || CheckCameraName(target) < 0)
        return -1;
    if (progress == NULL || state == NULL)
        return -1;
    Ipinfo_Mutex_lock();
    _IPCAMInfo *camera = GetTargetIPCAMInfo(target);
    if (camera == NULL) {
        Ipinfo_Mutex_unlock();
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                 "%s调用qvparkQueryWhiteListProgress 返回值 -2：未能获取该设备相关网络信息\n",
                 target);
        return -2;
    }
    int p = camera->whiteListProgress;
    int s = camera->whiteListState;
    Ipinfo_Mutex_unlock();
    *progress = p;
    *state = s;
    WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
             "%s调用qvparkQueryWhiteListProgress成功[查询白名单导入进度：%d,导入状态:%d]\n",
             target, p, s);
    return 0;
}

// Sends the next data frame.  Called by the receive thread with the table
// lock held (taken again here for callers that do not hold it).
static int ImportNextLocked(_IPCAMInfo *camera)
{
    if (camera->whiteListFile == NULL)
        return 0;
    if (camera->whiteListNextIndex > camera->whiteListPacketCount - 1)
        return 0;
    byte payload[1024];
    payload[0] = 0;
    payload[1] = 0;
    size_t n = fread(payload + 2, 1, kDataBytes, camera->whiteListFile);
    Packet packet;
    memset(&packet, 0, sizeof(packet));
    if (MakePacketData(&packet, NextTimeStamp(), kCode,
                       (unsigned short)camera->whiteListPacketCount,
                       (unsigned short)camera->whiteListNextIndex,
                       (unsigned short)(n + 2), payload) != 0)
        return -3;
    SendPacketData(&packet, camera);
    camera->whiteListNextIndex += 1;
    camera->whiteListBytesSent += (int)n;
    if (camera->whiteListFileSize > 0)
        camera->whiteListProgress =
            (int)(100LL * camera->whiteListBytesSent /
                  camera->whiteListFileSize);
    return 0;
}

int WhiteListImportNext(_IPCAMInfo *camera)
{
    if (camera == NULL)
        return 0;
    Ipinfo_Mutex_lock();
    int r = ImportNextLocked(camera);
    Ipinfo_Mutex_unlock();
    return r;
}

// The progress callback runs with the table lock released, so that it may
// call any exported function.  When a record is being removed, the import is
// already ended (state 5, file closed) when the callback runs.
int WhiteListImportEnd(_IPCAMInfo *camera)
{
    if (camera == NULL)
        return 0;
    Ipinfo_Mutex_lock();
    if (camera->whiteListFile != NULL) {
        fclose(camera->whiteListFile);
        camera->whiteListFile = NULL;
    }
    QueryWhiteListProgressCallbackFun cb = g_QueryWhiteListProgress.load();
    if (cb == NULL) {
        Ipinfo_Mutex_unlock();
        return 0;
    }
    char name[16];
    snprintf(name, sizeof(name), "%s", CameraName(camera));
    int progress = camera->whiteListProgress;
    int state = camera->whiteListState;
    int depth = Ipinfo_Mutex_ReleaseAll();
    LinkEvent_Deliver();
    cb(name, progress, state);
    Ipinfo_Mutex_Reacquire(depth);
    WriteLog(QV_LOG_INFO, QV_SENDER_CLIENT,
             "Recv(%s):白名单导入进度:%d,导入状态:%d\n", name, progress, state);
    Ipinfo_Mutex_unlock();
    return 0;
}

int N151_Command(Packet *packet, _IPCAMInfo *camera)
{
    if (packet == NULL || camera == NULL)
        return -1;
    // Too short to hold the status pair: not an acknowledgement.
    if (packet->dataLength < 3 || packet->data == NULL)
        return 0;
    int status = (packet->data[0] << 8) | packet->data[1];
    int sub = packet->data[2];
    bool last = packet->packetIndex != 0 &&
                packet->packetIndex == packet->packetCount - 1;
    if ((status != 0 && status != 1) || (sub != 0 && sub != 1))
        return 0;

    Ipinfo_Mutex_lock();
    if (status == 1) {
        camera->whiteListState = QV_WL_REFUSED;
        WhiteListImportEnd(camera);
    } else if (sub == 1) {
        camera->whiteListState = QV_WL_FAILED;
        WhiteListImportEnd(camera);
    } else if (last) {
        // Acknowledgements carry no transfer number: the last-frame one of an
        // earlier import, still on its way when a new import started, must not
        // report the new list as delivered.  Done means this transfer's last
        // frame is out.
        if (packet->packetCount == camera->whiteListPacketCount &&
            camera->whiteListNextIndex >= camera->whiteListPacketCount) {
            camera->whiteListState = QV_WL_DONE;
            WhiteListImportEnd(camera);
        }
    } else {
        camera->whiteListState = QV_WL_SENDING;
        ImportNextLocked(camera);
    }
    Ipinfo_Mutex_unlock();
    return 0;
}

void WhiteList_OnFFrame(_IPCAMInfo *camera)
{
    if (camera == NULL)
        return;
    Ipinfo_Mutex_lock();
    if (camera->whiteListState == QV_WL_STARTED) {
        camera->whiteListFCount += 1;
        if (camera->whiteListFCount >= 2) {
            camera->whiteListState = QV_WL_FAILED;
            WhiteListImportEnd(camera);
        }
    }
    Ipinfo_Mutex_unlock();
}

void WhiteList_OnRemove(_IPCAMInfo *camera)
{
    if (camera == NULL)
        return;
    Ipinfo_Mutex_lock();
    if (camera->whiteListState == QV_WL_STARTED ||
        camera->whiteListState == QV_WL_SENDING) {
        camera->whiteListState = QV_WL_FAILED;
        WhiteListImportEnd(camera);
    }
    // The callback may have started a new import on this camera; the slot
    // is about to be cleared, so nothing may stay open.
    if (camera->whiteListFile != NULL) {
        fclose(camera->whiteListFile);
        camera->whiteListFile = NULL;
    }
    Ipinfo_Mutex_unlock();
}
