// The send sequence that every command function follows: name check,
// look-up under the table lock, serial, packet, send, log lines.  The table
// lock is held from the look-up until the frame has been written or queued
// on the camera's own channel, so a frame reaches the camera that was named
// or nobody; CmdSend_Unlock then waits, without the lock, until it is
// written in full, and only then is a success logged.
#include "qvpark_internal.h"

#include <stdio.h>
#include <string.h>

int CmdSend_CheckName(const char *target)
{
    if (target == nullptr)
        return -1;
    return CheckCameraName(target) < 0 ? -1 : 0;
}

_IPCAMInfo *CmdSend_Lock(char *target, const char *function)
{
    if (target == nullptr)
        return nullptr;
    Ipinfo_Mutex_lock();
    _IPCAMInfo *record = GetTargetIPCAMInfo(target);
    if (record != nullptr)
        return record;
    Ipinfo_Mutex_unlock();
    if (function != nullptr)
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                 "%s调用%s 返回值 -2：未能获取该IP相关网络信息\n", target,
                 function);
    return nullptr;
}

static bool BuildPacket(Packet *packet, unsigned int serial,
                        unsigned char code, byte *payload, int length)
{
    // The command functions bound their payloads far below this; a length
    // that does not fit the header field is a packet that cannot be built.
    if (length < 0 || length > 0xFFFF)
        return false;
    return MakePacketData(packet, serial, code, 1, 0,
                          static_cast<unsigned short>(length), payload) == 0;
}

// Statistics: a command written or queued on the connection counts as
// sent; one that could not be built or that a broken link refused, as
// failed.  A queued frame that fails later breaks the link, which ends the
// connection and its counters.
static void CountCommand(const _IPCAMInfo *record, bool built)
{
    SlotExtra *x = SlotExtraOf(record);
    if (x == nullptr)
        return;
    if (built && !x->sendBroken)
        ++x->commandsSent;
    else
        ++x->commandsFailed;
}

// The "Send" line of this thread's last frame, written once the table lock
// is released (CmdSend_Unlock): a hex dump of up to 2 KB is the longest
// line, and other threads should not wait for it.
struct PendingSendLine {
    bool pending;
    char target[32];
    char dump[QV_FRAME_MAX];
};
static thread_local PendingSendLine t_sendLine;

static void WritePendingSendLine()
{
    if (!t_sendLine.pending)
        return;
    t_sendLine.pending = false;
    WriteLog(QV_LOG_DEBUG, QV_SENDER_SERVER, "Send(%s):%s\n", t_sendLine.target,
             t_sendLine.dump);
}

int CmdSend_Frame(_IPCAMInfo *record, const char *target, const char *function,
                  unsigned int serial, unsigned char code, byte *payload,
                  int length)
{
    Packet packet;
    if (!BuildPacket(&packet, serial, code, payload, length)) {
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                 "%s调用%s 返回值 -3：数据打包出错\n", target,
                 function != nullptr ? function : "");
        CountCommand(record, false);
        return -3;
    }
    // SendPacketData_EX renders into a text of QV_FRAME_MAX characters.
    char dump[QV_FRAME_MAX];
    dump[0] = '\0';
    int sent = SendPacketData_EX(&packet, record, dump);
    CountCommand(record, sent == 0);
    dump[sizeof dump - 1] = '\0';
    WritePendingSendLine();   // a walk over cameras: the frame before
    if (g_iLogLevel.load() >= QV_LOG_DEBUG) {
        snprintf(t_sendLine.target, sizeof t_sendLine.target, "%s",
                 target != nullptr ? target : "");
        memcpy(t_sendLine.dump, dump, sizeof dump);
        t_sendLine.pending = true;
    }
    if (sent != 0) {
        WritePendingSendLine();
        CmdSend_LogSendFailure(target, function);
        return QV_ERR_SEND;
    }
    return 0;
}

void CmdSend_LogSendFailure(const char *target, const char *function)
{
    if (function == nullptr)
        return;
    WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER, "%s调用%s 返回值 %d：发送失败\n",
             target != nullptr ? target : "", function, QV_ERR_SEND);
}

int CmdSend_Unlock(int result, const char *target, const char *function)
{
    int outcome = Ipinfo_Mutex_unlockSent();
    WritePendingSendLine();
    if (result == 0 && outcome != 0) {
        CmdSend_LogSendFailure(target, function);
        return QV_ERR_SEND;
    }
    return result;
}

int CmdSend_PlainFrame(_IPCAMInfo *record, unsigned int serial,
                       unsigned char code, byte *payload, int length)
{
    Packet packet;
    if (!BuildPacket(&packet, serial, code, payload, length)) {
        CountCommand(record, false);
        return -3;
    }
    int sent = SendPacketData(&packet, record);
    CountCommand(record, sent == 0);
    return sent == 0 ? 0 : QV_ERR_SEND;
}

int CmdSend_Simple(char *target, const char *function, unsigned char code,
                   byte *payload, int length, const char *codeText)
{
    if (CmdSend_CheckName(target) < 0)
        return -1;
    _IPCAMInfo *record = CmdSend_Lock(target, function);
    if (record == nullptr)
        return -2;
    int result = CmdSend_Frame(record, target, function, NextTimeStamp(), code,
                               payload, length);
    // A failure logged already (-3, or the send at once) is not logged again.
    result = CmdSend_Unlock(result, target, result == 0 ? function : nullptr);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER, "%s调用%s(%s)成功\n", target,
                 function, codeText);
    return result;
}
