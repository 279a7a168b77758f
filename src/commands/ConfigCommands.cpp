// Camera configuration: enable, pictures per capture, camera address,
// server address and port, stop recognition, auxiliary devices.  A lighter
// sequence: only a null name is refused, failures are not logged and the
// frames go out without dump text.
#include "qvpark_internal.h"

#include <arpa/inet.h>
#include <string.h>

static const unsigned char kCodeE = 0x45;
static const unsigned char kCodeN = 0x4E;
static const unsigned char kCodeU = 0x55;
static const unsigned char kCodeX = 0x58;
static const unsigned char kCodeY = 0x59;
static const unsigned char kCodeZ = 0x5A;

// Look-up, serial and send of a fixed payload; the table lock is held from
// the look-up until the frame is out.
static int SendConfig(char *target, const char *function, unsigned char code,
                      byte *payload, int length)
{
    _IPCAMInfo *record = CmdSend_Lock(target, nullptr);
    if (record == nullptr)
        return -2;
    int result =
        CmdSend_PlainFrame(record, NextTimeStamp(), code, payload, length);
    if (result == QV_ERR_SEND)
        CmdSend_LogSendFailure(target, function);
    return CmdSend_Unlock(result, target, result == 0 ? function : nullptr);
}

// An address command: the serial is consumed before the text is converted,
// so a refused address still takes one.  The camera wants a.b.c.d as
// d, c, b, a.
static int SendAddress(char *target, const char *function, unsigned char code,
                       const char *address)
{
    _IPCAMInfo *record = CmdSend_Lock(target, nullptr);
    if (record == nullptr)
        return -2;
    unsigned int serial = NextTimeStamp();
    in_addr_t value = inet_addr(address);
    if (value == INADDR_NONE) {   // also 255.255.255.255: same value
        Ipinfo_Mutex_unlock();
        return -5;
    }
    byte dotted[4];
    memcpy(dotted, &value, sizeof dotted);   // network order: a, b, c, d
    byte payload[4] = {dotted[3], dotted[2], dotted[1], dotted[0]};
    int result = CmdSend_PlainFrame(record, serial, code, payload, 4);
    if (result == QV_ERR_SEND)
        CmdSend_LogSendFailure(target, function);
    return CmdSend_Unlock(result, target, result == 0 ? function : nullptr);
}

int qvparkEnableCamera(char *target, int enable)
{
    if (target == nullptr)
        return -1;
    byte payload[5] = {0x00, 0x0A, 0x00, 0x01, static_cast<byte>(enable & 0xFF)};
    int result = SendConfig(target, "qvparkEnableCamera", kCodeZ, payload, sizeof payload);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkEnableCamera成功,[是否启用:%s]\n", target,
                 enable == 1 ? "是" : "否");
    return result;
}

int qvparkUPloadImageCount(char *target, int imageCount)
{
    if (target == nullptr)
        return -1;
    if (imageCount < 0 || imageCount > 10)
        return -4;
    byte payload[1] = {static_cast<byte>(imageCount)};
    int result = SendConfig(target, "qvparkUPloadImageCount", kCodeE, payload, sizeof payload);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkUPloadImageCount成功,[抓拍张数:%d]\n", target,
                 imageCount);
    return result;
}

int qvparkModifyCameraIP(char *target, char *newCameraIp)
{
    if (target == nullptr)
        return -1;
    if (newCameraIp == nullptr)
        return -4;
    int result = SendAddress(target, "qvparkModifyCameraIP", kCodeN, newCameraIp);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkModifyCameraIP成功,该IP修改为:%s\n", target,
                 newCameraIp);
    return result;
}

int qvparkModifyServerPort(char *target, int serverPort)
{
    if (target == nullptr)
        return -1;
    if (serverPort < 1024 || serverPort > 65535)
        return -4;
    byte payload[4] = {0x00, 0x00, static_cast<byte>(serverPort >> 8),
                       static_cast<byte>(serverPort & 0xFF)};
    int result = SendConfig(target, "qvparkModifyServerPort", kCodeX, payload, sizeof payload);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkModifyServerPort成功,[服务器端口:%d]\n", target,
                 serverPort);
    return result;
}

int qvparkModifyServerIP(char *target, char *newServerIp)
{
    if (target == nullptr)
        return -1;
    if (newServerIp == nullptr)   // as qvparkModifyCameraIP
        return -4;
    int result = SendAddress(target, "qvparkModifyServerIP", kCodeU, newServerIp);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkModifyServerIP成功,该IP的服务器IP修改为:%s\n",
                 target, newServerIp);
    return result;
}

int qvparkStopCameraDiscern(char *target)
{
    if (target == nullptr)
        return -1;
    // Only the first two bytes mean something; the rest is left neutral.
    byte payload[6] = {0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
    int result = SendConfig(target, "qvparkStopCameraDiscern", kCodeY, payload, sizeof payload);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkStopCameraDiscern成功\n", target);
    return result;
}

int qvparkQueryAuxiliayDevice(char *target)
{
    if (target == nullptr)
        return -1;
    byte payload[5] = {0x00, 0x0A, 0x00, 0x01, 0x09};
    int result = SendConfig(target, "qvparkQueryAuxiliayDevice", kCodeY, payload, sizeof payload);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvparkQueryAuxiliayDevice成功\n", target);
    return result;
}

int VideoCommand(char *target, int value)
{
    return (value == 0 || value == 1) ? 0 : -1;
}

int SaveH264Command(char *target, int value)
{
    return (value == 0 || value == 1) ? 0 : -1;
}
