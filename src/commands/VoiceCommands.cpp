// Voice announcer: the voice settings and the announcement of a text.  Every
// refused argument is logged with a text of its own.
#include "qvpark_internal.h"

#include <string.h>

// Checks the arguments of the two voice functions, packs them into a Z payload and sends it to the
// named camera. Both go through CmdSend_Lock, CmdSend_Frame and CmdSend_Unlock in that order, and
// a return between the first two has to release the lock itself. The voice settings look the
// camera up before checking ranges, while the announcement checks its arguments first. The serial
// is drawn at the send, so a refused call uses none.
static const unsigned char kCodeZ = 0x5A;
static const int kPayloadBuffer = 1024;
// Four fixed bytes, the interrupt flag and a two-byte text length precede the text.
static const int kAnnounceHead = 7;
// The announcement's room in the payload buffer; any payload of this buffer
// fits a frame even fully escaped.
static const int kAnnounceMax = kPayloadBuffer - kAnnounceHead;   // 1017

// A camera that is not found gives -2 even when arguments are wrong too. Of several bad arguments
// the first in parameter order decides: speed 0 with pitch 11 gives -4.
extern "C" int qvVoiceSetting(char *target, int speed, int pitch, int volume,
                              int voiceGender, int announceSource)
{
    if (CmdSend_CheckName(target) < 0)
        return -1;
    _IPCAMInfo *record = CmdSend_Lock(target, "qvVoiceSetting");
    if (record == nullptr)
        return -2;

    int refusal = 0;
    if (speed < 1 || speed > 10)
        refusal = -4;
    else if (pitch < 1 || pitch > 10)
        refusal = -5;
    else if (volume < 0 || volume > 10)
        refusal = -6;
    else if (voiceGender != 0 && voiceGender != 1)
        refusal = -7;
    else if (announceSource != 0 && announceSource != 1)
        refusal = -8;
    if (refusal != 0) {
        // Released before logging, so the camera table is not held during the log write. Each path
        // out of this block has to come after this unlock.
        Ipinfo_Mutex_unlock();
        switch (refusal) {
        case -4:
            WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                     "%s调用qvVoiceSetting 返回值 -4：语速超出范围[1,10]\n",
                     target);
            break;
        case -5:
            WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                     "%s调用qvVoiceSetting 返回值 -5：语调超出范围[1,10]\n",
                     target);
            break;
        case -6:
            WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                     "%s调用qvVoiceSetting 返回值 -6：音量音超出范围[0,10]\n",
                     target);
            break;
        case -7:
            WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                     "%s调用qvVoiceSetting 返回值 -7：男女音超出范围[0,1]\n",
                     target);
            break;
        default:
            WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                     "%s调用qvVoiceSetting 返回值 -8：播报依据超出范围[0,1]\n",
                     target);
            break;
        }
        return refusal;
    }

    // The range checks above limit these values to 0 through 10, so the casts to byte lose
    // nothing.
    byte payload[9] = {0x00,
                       0x0F,
                       0x00,
                       0x09,
                       static_cast<byte>(speed),
                       static_cast<byte>(pitch),
                       static_cast<byte>(volume),
                       static_cast<byte>(voiceGender),
                       static_cast<byte>(announceSource)};
    int result = CmdSend_Frame(record, target, "qvVoiceSetting", NextTimeStamp(),
                               kCodeZ, payload, sizeof payload);
    // What CmdSend_Unlock returns replaces the frame's result, and both the success log and the
    // return value follow it.
    result = CmdSend_Unlock(result, target, result == 0 ? "qvVoiceSetting" : nullptr);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvVoiceSetting(Z:5A)成功,[语速:%d,语调:%d,音量:%d,"
                 "男女音:%s,根据%s播报]\n",
                 target, speed, pitch, volume,
                 voiceGender == 0 ? "女音" : "男音",
                 announceSource == 0 ? "屏内容" : "语音指令");
    return result;
}

extern "C" int qvBroadcastContent(char *target, int interruptFlag,
                                  char *announcement)
{
    if (CmdSend_CheckName(target) < 0)
        return -1;
    // The argument checks come before the look-up: their texts are logged
    // for a camera that is not online as well.
    if (announcement == nullptr || announcement[0] == '\0') {
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                 "%s调用qvBroadcastContent 返回值 -4：语音内容不可为空\n",
                 target);
        return -4;
    }
    if (interruptFlag != 0 && interruptFlag != 1) {
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                 "%s调用qvBroadcastContent 返回值 -5：语音中断标志超出范围[0,1]\n",
                 target);
        return -5;
    }
    // Text_ToWire receives the pointer's address, so announcement may point into this buffer
    // afterwards. The buffer therefore has to live until the copy and the final log line are done.
    char wire[4096];
    int converted = Text_ToWire(&announcement, wire, sizeof wire);
    if (converted < 0) {
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                 "%s调用qvBroadcastContent 返回值 -11：语音内容不是有效的UTF-8或无法转换为GB2312\n",
                 target);
        return converted;
    }
    // A positive result means the text did not fit wire; taking the buffer's 4096 as its length
    // leads it into the same refusal as other long texts. Otherwise the scan stops at 1018, just
    // enough to tell 1017 from too long.
    size_t length = converted > 0 ? sizeof wire
                                  : strnlen(announcement, kAnnounceMax + 1);
    if (length > static_cast<size_t>(kAnnounceMax)) {
        WriteLog(QV_LOG_ERROR, QV_SENDER_SERVER,
                 "%s调用qvBroadcastContent 返回值 -6：语音内容超出长度[1,1017]\n",
                 target);
        return QV_ERR_TEXT_TOO_LONG_VOICE;
    }

    _IPCAMInfo *record = CmdSend_Lock(target, "qvBroadcastContent");
    if (record == nullptr)
        return -2;
    // Left uninitialised because only the head and the text are sent, and both are written in
    // full. The longest text fills it exactly: 7 + 1017 = 1024.
    byte payload[kPayloadBuffer];
    payload[0] = 0x00;
    payload[1] = 0x0F;
    payload[2] = 0x00;
    payload[3] = 0x07;
    payload[4] = static_cast<byte>(interruptFlag);
    // The length goes high byte first: 300 is 0x012C and is sent as 01 2C.
    payload[5] = static_cast<byte>(length >> 8);
    payload[6] = static_cast<byte>(length);
    memcpy(payload + kAnnounceHead, announcement, length);
    int result = CmdSend_Frame(record, target, "qvBroadcastContent",
                               NextTimeStamp(), kCodeZ, payload,
                               kAnnounceHead + static_cast<int>(length));
    result = CmdSend_Unlock(result, target, result == 0 ? "qvBroadcastContent" : nullptr);
    if (result == 0)
        WriteLog(QV_LOG_INFO, QV_SENDER_SERVER,
                 "%s调用qvBroadcastContent(Z:5A)成功![播报内容:%s]\n", target,
                 announcement);
    return result;
}
