// White-list transfer: the TXT white list goes to a camera in frames of
// code 151, a header frame with size and MD5 digest, then data frames of
// 1000 bytes, each one after the camera acknowledged the frame before.
// The camera's acknowledgements drive the record's import state.
//
// What a camera gets is what its header announced: the list is read once
// when the import starts (a CSV file is converted then, every time, so that
// no TXT made from an earlier content can answer it), size and digest come
// from that copy, and the data frames are cut from it.  One copy serves every
// camera of an "ALL" import; it is freed when the last of them ends.  A later
// conversion or a change of the file cannot reach a running transfer.
//
// An import is identified by the frame it waits for: while it runs (state 1
// or 2) only the acknowledgement of the frame it sent last, with its frame
// count, moves it on.  Any other acknowledgement (of an earlier import, a
// repeated one, or one after the end) changes nothing.  Done (state 4) means
// every byte went out and the camera acknowledged the last frame.
//
// Locking: every white-list member and the per-slot list are touched with
// the table lock held.  The receive thread holds it while it handles
// acknowledgements and F frames and while it removes a record;
// qvparkImportWhiteList holds it from the look-up until the header frame is
// out.  Reading and converting the list run before, without it.  The
// progress callback runs with it released.
#include "qvpark_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>


enum {
    kPathSize = 1024,      // application's path, 1023 bytes at most
    kTxtPathSize = 200,    // TXT path, 199 bytes at most
    kDataBytes = 1000,     // list bytes per data frame
    kCode = 151,
};

// One list as read at the start of an import, shared by the cameras it
// goes to.  refs is guarded by the table lock.
struct WhiteListCopy {
    int refs;
    int size;
    unsigned char digest[16];
    unsigned char *bytes;
};

static WhiteListCopy *CopyNew(unsigned char *bytes, size_t size)
{
    WhiteListCopy *c = (WhiteListCopy *)calloc(1, sizeof(WhiteListCopy));
    if (c == NULL) {
        free(bytes);
        return NULL;
    }
    c->refs = 1;
    c->size = (int)size;
    c->bytes = bytes;
    MD5Bytes(bytes, size, c->digest);
    return c;
}

static void CopyRelease(WhiteListCopy *c)
{
    if (c != NULL && --c->refs == 0) {
        free(c->bytes);
        free(c);
    }
}

static WhiteListSlot *SlotOf(_IPCAMInfo *camera)
{
    SlotExtra *extra = SlotExtraOf(camera);
    return extra != NULL ? &extra->whiteList : NULL;
}

// The list of the running import goes; state and counters stay.
static void DropList(_IPCAMInfo *camera)
{
    if (camera->whiteListFile != NULL)
        fclose(camera->whiteListFile);
    camera->whiteListFile = NULL;
    WhiteListSlot *slot = SlotOf(camera);
    if (slot != NULL) {
        CopyRelease(slot->list);
        slot->list = NULL;
    }
}

static void ClearMembers(_IPCAMInfo *camera)
{
    DropList(camera);
    camera->whiteListState = QV_WL_NONE;
    camera->whiteListFileSize = 0;
    camera->whiteListPacketCount = 0;
    camera->whiteListBytesSent = 0;
    camera->whiteListNextIndex = 0;
    camera->whiteListProgress = 0;
    camera->whiteListFCount = 0;
}

static void LogRefusal(const char *target, int code, const char *cause)
{
    WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
             "%s调用qvparkImportWhiteList 返回值 %d：%s\n",
             target != NULL ? target : "(null)", code, cause);
}

static void LogNoCamera(const char *target)
{
    WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
             "%s调用qvparkImportWhiteList 返回值 -2：未能获取该IP相关网络信息\n",
             target);
}

// The TXT file read once.  0, -5 (not a readable regular file) or -6
// (empty or above QV_WHITELIST_MAX); cause names the reason.
static int ReadTxt(const char *txtPath, unsigned char **bytes, size_t *size,
                   char *cause, size_t causeSize)
{
    *bytes = NULL;
    *size = 0;
    FILE *f = fopen(txtPath, "rbe");
    if (f == NULL) {
        SysErr_Set(errno);
        char why[80];
        snprintf(cause, causeSize, "白名单文件打开错误(%s)",
                 ErrorText(errno, why, sizeof why));
        return -5;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);   // a directory or device is no white-list file
        snprintf(cause, causeSize, "白名单文件不是普通文件");
        return -5;
    }
    if (st.st_size <= 0 || st.st_size > QV_WHITELIST_MAX) {
        fclose(f);
        snprintf(cause, causeSize, "白名单文件为空或大于%d字节", QV_WHITELIST_MAX);
        return -6;
    }
    // One byte more than the limit, so that a file that grew is noticed.
    size_t cap = (size_t)st.st_size + 1;
    unsigned char *buf = (unsigned char *)malloc(cap);
    if (buf == NULL) {
        fclose(f);
        snprintf(cause, causeSize, "白名单文件读取时内存不足");
        return -5;
    }
    size_t n = fread(buf, 1, cap, f);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        free(buf);
        snprintf(cause, causeSize, "白名单文件读取错误");
        return -5;
    }
    if (n == 0 || n != (size_t)st.st_size) {
        free(buf);
        snprintf(cause, causeSize, "白名单文件在读取时被改变");
        return -5;
    }
    *bytes = buf;
    *size = n;
    return 0;
}

// Starts the import on one record: from clearing the members to the header
// frame.  Table lock held by the caller.
static int StartOne(_IPCAMInfo *camera, WhiteListCopy *list,
                    const char *logName, const char *path)
{
    WhiteListSlot *slot = SlotOf(camera);
    if (slot == NULL || slot->removing) {
        // Its end was just reported: an import now would be lost with it.
        LogNoCamera(logName);
        return -2;
    }
    ClearMembers(camera);

    const int size = list->size;
    const int count = size / kDataBytes + (size % kDataBytes ? 1 : 0) + 1;
    byte payload[22];
    payload[0] = 0;
    payload[1] = 0;
    payload[2] = (byte)((unsigned int)size >> 24);
    payload[3] = (byte)((unsigned int)size >> 16);
    payload[4] = (byte)((unsigned int)size >> 8);
    payload[5] = (byte)size;
    memcpy(payload + 6, list->digest, 16);

    Packet packet;
    memset(&packet, 0, sizeof(packet));
    if (MakePacketData(&packet, NextTimeStamp(), kCode, (unsigned short)count, 0,
                       sizeof(payload), payload) != 0) {
        LogRefusal(logName, -3, "数据包生成失败");
        return -3;
    }
    // The camera may answer at once: the state must be in place before the
    // header leaves (the receive thread waits for the table lock meanwhile).
    list->refs++;
    slot->list = list;
    camera->whiteListFileSize = size;
    camera->whiteListPacketCount = count;
    camera->whiteListNextIndex = 1;
    camera->whiteListState = QV_WL_STARTED;
    if (SendPacketData(&packet, camera) != 0) {
        ClearMembers(camera);
        LogRefusal(logName, QV_ERR_SEND, "白名单头帧发送失败");
        return QV_ERR_SEND;
    }
    WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
             "%s调用qvparkImportWhiteList(code:151)[白名单文件:%s]\n", logName,
             path);
    return 0;
}

// The list for path: a CSV file converted now (its TXT twin written to the
// work directory), a TXT file read.  0 with *list, or the import's error
// code (logged).
static int LoadList(const char *target, const char *path, WhiteListCopy **list,
                    int *loadCode, char *cause, size_t causeSize)
{
    *list = NULL;
    *loadCode = 0;
    char txtPath[kTxtPathSize];
    unsigned char *bytes = NULL;
    size_t size = 0;
    if (strstr(path, ".csv") != NULL) {
        char dir[kTxtPathSize];
        dir[0] = '\0';
        int e = WorkDir_TwinPath(path, txtPath, kTxtPathSize, dir, sizeof dir);
        if (e == ENAMETOOLONG) {
            LogRefusal(target, -1, "TXT文件路径超过199字节");
            return -1;
        }
        char errText[100];
        errText[0] = '\0';
        int code = 0;
        if (e == 0 &&
            Csv2Txt_ForImport(path, txtPath, errText, &code, &bytes, &size, &e) == 0) {
            WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "%s白名单TXT文件:%s\n", target,
                     txtPath);
        } else if (e != 0) {
            // The CSV file is not at fault: say where and why.
            SysErr_Set(e);
            char why[80];
            WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                     "%s调用qvparkImportWhiteList 返回值 -7：CSV文件转换失败,"
                     "TXT文件无法写入工作目录%s(%s)\n",
                     target, dir, ErrorText(e, why, sizeof why));
            return QV_ERR_CSV_CONVERSION;
        } else {
            WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                     "%s调用qvparkImportWhiteList 返回值 -7：CSV文件转换失败,%s",
                     target, errText);
            return QV_ERR_CSV_CONVERSION;
        }
        // Sent only where a camera takes it; the conversion stands anyway.
        if (size == 0 || size > (size_t)QV_WHITELIST_MAX) {
            free(bytes);
            snprintf(cause, causeSize, "转换后的白名单为空或大于%d字节",
                     QV_WHITELIST_MAX);
            *loadCode = -6;
            return 0;
        }
    } else if (strstr(path, ".txt") != NULL) {
        if (strlen(path) >= kTxtPathSize) {
            LogRefusal(target, -1, "TXT文件路径超过199字节");
            return -1;
        }
        int r = ReadTxt(path, &bytes, &size, cause, causeSize);
        if (r != 0) {
            *loadCode = r;
            return 0;
        }
    } else {
        LogRefusal(target, -4, "文件名既不含.csv也不含.txt");
        return -4;
    }
    *list = CopyNew(bytes, size);
    if (*list == NULL) {
        snprintf(cause, causeSize, "白名单读取时内存不足");
        *loadCode = -5;
    }
    return 0;
}

extern "C" int qvparkImportWhiteList(char *target, const char *path)
{
    SysErr_Set(0);
    if (target == NULL || path == NULL) {
        LogRefusal(target, -1, "参数为空");
        return -1;
    }
    bool all = strcmp(target, "ALL") == 0;
    if (!all && CheckCameraName(target) < 0) {
        LogRefusal(target, -1, "设备名称格式错误");
        return -1;
    }
    if (strnlen(path, kPathSize) >= kPathSize) {
        LogRefusal(target, -1, "文件路径超过1023字节");
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        SysErr_Set(errno);
        char cause[160], why[80];
        snprintf(cause, sizeof cause, "文件不存在(%s)",
                 ErrorText(errno, why, sizeof why));
        LogRefusal(target, -1, cause);
        return -1;
    }

    WhiteListCopy *list = NULL;
    int loadCode = 0;
    char cause[160];
    cause[0] = '\0';
    int r = LoadList(target, path, &list, &loadCode, cause, sizeof cause);
    if (r != 0)
        return r;

    Ipinfo_Mutex_lock();
    if (!all) {
        _IPCAMInfo *camera = GetTargetIPCAMInfo(target);
        // Naming by ID a camera without its online event has no name yet:
        // no import, so no progress report, before the event.
        if (camera != NULL && LinkEvent_BeforeOnline(camera))
            camera = NULL;
        if (camera == NULL) {
            CopyRelease(list);
            Ipinfo_Mutex_unlock();
            LogNoCamera(target);
            return -2;
        }
        if (loadCode != 0) {
            ClearMembers(camera);
            Ipinfo_Mutex_unlock();
            LogRefusal(target, loadCode, cause);
            return loadCode;
        }
        r = StartOne(camera, list, target, path);
        CopyRelease(list);
        Ipinfo_Mutex_unlock();
        return r;
    }
    // Held over the whole walk, so that no record moves under it and every
    // online camera is started exactly once.  A list that cannot be sent is
    // refused at the first camera that would get it.
    r = 0;
    for (int i = 0; i < QV_MAX_CAMERAS && r == 0; i++) {
        _IPCAMInfo *camera = &g_ipInfo[i];
        if (camera->linkState != QV_LINK_ONLINE ||
            g_slotExtra[i].whiteList.removing || LinkEvent_BeforeOnline(camera))
            continue;
        char name[16];
        snprintf(name, sizeof(name), "%s", CameraName(camera));
        if (loadCode != 0) {
            ClearMembers(camera);
            LogRefusal(name, loadCode, cause);
            r = loadCode;
            break;
        }
        r = StartOne(camera, list, name, path);
    }
    CopyRelease(list);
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

// Ends the running import with state: the list goes, the end is reported.
static void EndWith(_IPCAMInfo *camera, int state)
{
    camera->whiteListState = state;
    WhiteListImportEnd(camera);
}

// Sends the next data frame, cut from the import's list.  Table lock held
// (taken again here for callers that do not hold it).
static int ImportNextLocked(_IPCAMInfo *camera)
{
    WhiteListSlot *slot = SlotOf(camera);
    WhiteListCopy *list = slot != NULL ? slot->list : NULL;
    if (list == NULL)
        return 0;
    if (camera->whiteListNextIndex > camera->whiteListPacketCount - 1)
        return 0;
    long offset = (long)(camera->whiteListNextIndex - 1) * kDataBytes;
    if (offset < 0 || offset >= list->size)
        return 0;
    int n = list->size - (int)offset;
    if (n > kDataBytes)
        n = kDataBytes;
    byte payload[1024];
    payload[0] = 0;
    payload[1] = 0;
    memcpy(payload + 2, list->bytes + offset, (size_t)n);
    Packet packet;
    memset(&packet, 0, sizeof(packet));
    if (MakePacketData(&packet, NextTimeStamp(), kCode,
                       (unsigned short)camera->whiteListPacketCount,
                       (unsigned short)camera->whiteListNextIndex,
                       (unsigned short)(n + 2), payload) != 0)
        return -3;
    if (SendPacketData(&packet, camera) != 0) {
        // Not on the wire: the camera cannot complete this list.
        EndWith(camera, QV_WL_FAILED);
        return 0;
    }
    camera->whiteListNextIndex += 1;
    camera->whiteListBytesSent += n;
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
// already ended (state 5, list released) when the callback runs, and no new
// import can be started on it.
int WhiteListImportEnd(_IPCAMInfo *camera)
{
    if (camera == NULL)
        return 0;
    Ipinfo_Mutex_lock();
    DropList(camera);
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
    if ((status != 0 && status != 1) || (sub != 0 && sub != 1))
        return 0;

    Ipinfo_Mutex_lock();
    WhiteListSlot *slot = SlotOf(camera);
    // Only the answer to the frame this import sent last counts.
    bool current = slot != NULL && slot->list != NULL &&
                   (camera->whiteListState == QV_WL_STARTED ||
                    camera->whiteListState == QV_WL_SENDING) &&
                   packet->packetCount == camera->whiteListPacketCount &&
                   packet->packetIndex == camera->whiteListNextIndex - 1;
    if (!current) {
        Ipinfo_Mutex_unlock();
        return 0;
    }
    bool last = packet->packetIndex != 0 &&
                packet->packetIndex == packet->packetCount - 1;
    if (status == 1) {
        EndWith(camera, QV_WL_REFUSED);
    } else if (sub == 1) {
        EndWith(camera, QV_WL_FAILED);
    } else if (last) {
        if (camera->whiteListBytesSent == camera->whiteListFileSize &&
            camera->whiteListNextIndex == camera->whiteListPacketCount)
            EndWith(camera, QV_WL_DONE);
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
        if (camera->whiteListFCount >= 2)
            EndWith(camera, QV_WL_FAILED);
    }
    Ipinfo_Mutex_unlock();
}

void WhiteList_OnRemove(_IPCAMInfo *camera)
{
    if (camera == NULL)
        return;
    Ipinfo_Mutex_lock();
    WhiteListSlot *slot = SlotOf(camera);
    if (slot != NULL)
        slot->removing = 1;
    if (camera->whiteListState == QV_WL_STARTED ||
        camera->whiteListState == QV_WL_SENDING)
        EndWith(camera, QV_WL_FAILED);
    // The slot is about to be cleared: nothing of the import may stay.
    DropList(camera);
    Ipinfo_Mutex_unlock();
}
