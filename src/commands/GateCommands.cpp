// Gate and device control: open, close, forced open and close, back to
// normal, reboot, capture, status query and the stored version text.
#include "qvpark_internal.h"

#include <stdio.h>
#include <string.h>

static const unsigned char kCodeReboot = 0x42;   // B
static const unsigned char kCodeCapture = 0x47;  // G
static const unsigned char kCodeForceOpen = 0x4C;   // L
static const unsigned char kCodeForceClose = 0x4D;  // M
static const unsigned char kCodeRevert = 0x4F;   // O
static const unsigned char kCodeOpen = 0x52;     // R
static const unsigned char kCodeY = 0x59;
static const unsigned char kCodeZ = 0x5A;

static void CapturePayload(byte payload[6], unsigned int number)
{
    payload[0] = 0x01;
    payload[1] = 0x01;
    payload[2] = static_cast<byte>(number >> 24);
    payload[3] = static_cast<byte>(number >> 16);
    payload[4] = static_cast<byte>(number >> 8);
    payload[5] = static_cast<byte>(number);
}

// Every online camera, each frame carrying its own serial as capture number.
static int CaptureAll()
{
    char all[] = "ALL";
    Ipinfo_Mutex_lock();
    // Every frame is written or queued first, then they are waited for
    // together: a camera that does not read costs one send time-out in all.
    bool failed = false;
    for (int i = 0; i < QV_MAX_CAMERAS; ++i) {
        _IPCAMInfo *record = &g_ipInfo[i];
        if (record->linkState != QV_LINK_ONLINE)
            continue;
        unsigned int serial = NextTimeStamp();
        byte payload[6];
        CapturePayload(payload, serial);
        int r = CmdSend_Frame(record, all, "CaptureImage", serial, kCodeCapture,
                              payload, sizeof payload);
        if (r == -3)
            return CmdSend_Unlock(-3, all, nullptr);
        failed = failed || r != 0;
    }
    int result = CmdSend_Unlock(failed ? QV_ERR_SEND : 0, all, "CaptureImage");
    if (result != 0)
        return result;
    WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "%s调用CaptureImage(G:47)成功\n",
             all);
    return 0;
}

extern "C" int CaptureImage(char *target)
{
    bool all = target != nullptr && strcmp(target, "ALL") == 0;
    if (!all && CmdSend_CheckName(target) < 0)
        return -1;
    // The capture comes back only through the plate-result callback.
    if (gRecvImageCallback.load() == nullptr)
        return -4;
    if (all)
        return CaptureAll();
    byte payload[6];
    CapturePayload(payload, 0);
    return CmdSend_Simple(target, "CaptureImage", kCodeCapture, payload,
                          sizeof payload, "G:47");
}

extern "C" int qvparkReboot(char *target)
{
    return CmdSend_Simple(target, "qvparkReboot", kCodeReboot, nullptr, 0,
                          "B:42");
}

extern "C" int qvparkGetVersion(char *target, char *versionOut)
{
    if (CmdSend_CheckName(target) < 0 || versionOut == nullptr)
        return -1;
    _IPCAMInfo *record = CmdSend_Lock(target, "qvparkGetVersion");
    if (record == nullptr)
        return -2;
    // 18 bytes of the stored text and two zeros: always terminated.
    memset(versionOut, 0, 20);
    memcpy(versionOut, record->versionText,
           strnlen(record->versionText, 18));
    Ipinfo_Mutex_unlock();
    WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
             "%s调用qvparkGetVersion(V:56)成功,版本号:%s\n", target, versionOut);
    return 0;
}

extern "C" int qvparkOpen(char *target)
{
    byte payload[32];
    memset(payload, 0, sizeof payload);
    return CmdSend_Simple(target, "qvparkOpen", kCodeOpen, payload,
                          sizeof payload, "R:52");
}

extern "C" int qvparkClose(char *target)
{
    byte payload[5] = {0x00, 0x0A, 0x00, 0x02, 0x01};
    return CmdSend_Simple(target, "qvparkClose", kCodeZ, payload,
                          sizeof payload, "Z:5A");
}

extern "C" int qvparkCompelOpen(char *target)
{
    return CmdSend_Simple(target, "qvparkCompelOpen", kCodeForceOpen, nullptr,
                          0, "L:4C");
}

int qvparkCompelClose(char *target)
{
    return CmdSend_Simple(target, "qvparkCompelClose", kCodeForceClose,
                          nullptr, 0, "M:4D");
}

extern "C" int qvparkRevert(char *target)
{
    return CmdSend_Simple(target, "qvparkRevert", kCodeRevert, nullptr, 0,
                          "O:4F");
}

extern "C" int qvparkQueryStatus(char *target)
{
    if (CmdSend_CheckName(target) < 0)
        return -1;
    // The answer reaches the application only through this callback.
    if (g_QuerySignalAndStateCallback.load() == nullptr) {
        Console_Printf("no init QuerySignalAndStateCallback !\n");
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                 "%s调用qvparkQueryStatus 返回值 -4：未注册对应的回调函数\n",
                 target);
        return -4;
    }
    byte payload[4] = {0x00, 0x0A, 0x00, 0x04};
    return CmdSend_Simple(target, "qvparkQueryStatus", kCodeY, payload,
                          sizeof payload, "Y:59");
}
