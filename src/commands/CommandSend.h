// The library's internal interface: command send sequence (src/commands/CommandSend.cpp).
// Nothing here is exported.
#ifndef QVPARK_COMMANDS_COMMANDSEND_H
#define QVPARK_COMMANDS_COMMANDSEND_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Shared by the exported command functions of src/commands/.  `function` is
// the exported name that the log texts carry ("qvparkOpen").
//
// Name check of the current naming mode: 0 passes, -1 refused (null too).
int CmdSend_CheckName(const char *target);
// Takes the table lock and looks the online camera up.  Found: the lock stays
// held until the caller's Ipinfo_Mutex_unlock, so the record is the named
// camera's until then.  Not found: the lock is released, the function's -2
// text is logged when `function` is not null, and null is returned.
_IPCAMInfo *CmdSend_Lock(char *target, const char *function);
// With the lock of CmdSend_Lock held: packet with `serial`, sent with its dump
// text, "Send(%s):%s\n" logged at level 5 with `target`.  0 written or queued
// (CmdSend_Unlock tells the end); -3 the packet was not built (the function's
// -3 text logged); QV_ERR_SEND the send failed at once (its text logged).
int CmdSend_Frame(_IPCAMInfo *record, const char *target, const char *function,
                  unsigned int serial, unsigned char code, byte *payload,
                  int length);
// The send failed: "%s调用%s 返回值 -10：发送失败\n" at level 2 (nothing for
// a null function).
void CmdSend_LogSendFailure(const char *target, const char *function);
// Ends the lock of CmdSend_Lock: waits (without the lock) for the frames
// queued under it, then writes the last frame's "Send" line.  result 0 but a frame not written in full: the failure
// is logged (function not null) and QV_ERR_SEND returned; otherwise result.
int CmdSend_Unlock(int result, const char *target, const char *function);
// As CmdSend_Frame without dump text or any log line (SendPacketData);
// QV_ERR_SEND when the send failed at once.
int CmdSend_PlainFrame(_IPCAMInfo *record, unsigned int serial,
                       unsigned char code, byte *payload, int length);
// The whole sequence for a function without argument checks of its own:
// name check, look-up, next serial, frame, "Send" line, then the success
// text "%s调用<function>(<codeText>)成功\n" at level 4 (codeText "R:52").
int CmdSend_Simple(char *target, const char *function, unsigned char code,
                   byte *payload, int length, const char *codeText);

#endif  // QVPARK_COMMANDS_COMMANDSEND_H
