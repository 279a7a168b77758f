// The library's internal interface: callbacks and settings (src/commands/Settings.cpp).
// Nothing here is exported.
#ifndef QVPARK_COMMANDS_SETTINGS_H
#define QVPARK_COMMANDS_SETTINGS_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

extern std::atomic<RecvImageCallbackFun> gRecvImageCallback;
extern std::atomic<QueryDeviceStateCallbackFun> g_QuerySignalAndStateCallback;
extern std::atomic<QueryWhiteListProgressCallbackFun> g_QueryWhiteListProgress;
extern std::atomic<int> g_iLogLevel;
extern std::atomic<int> g_iLogSender;
// The directory settings are guarded by the settings lock; read them only
// through these copies so that no reader sees a half-written text.
void Settings_GetLogDir(char out[200]);
void Settings_SetLogDir(const char *dir);           // cut to 199 bytes
void Settings_GetSaveImagePath(char out[200]);
void Settings_SetSaveImagePath(const char *dir);    // cut to 199 bytes
// Sets the log directory only while it is still empty (the log writer's
// first-time default); true when it was set.
bool Settings_SetLogDirIfEmpty(const char *dir);

#endif  // QVPARK_COMMANDS_SETTINGS_H
