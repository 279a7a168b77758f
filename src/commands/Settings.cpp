// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

std::atomic<RecvImageCallbackFun> gRecvImageCallback{nullptr};
std::atomic<QueryDeviceStateCallbackFun> g_QuerySignalAndStateCallback{nullptr};
std::atomic<QueryWhiteListProgressCallbackFun> g_QueryWhiteListProgress{nullptr};
std::atomic<int> g_iLogLevel{5};
std::atomic<int> g_iLogSender{7};
void Settings_GetLogDir(char out[200]) { out[0] = 0; }
void Settings_SetLogDir(const char *) {}
void Settings_GetSaveImagePath(char out[200]) { out[0] = 0; }
void Settings_SetSaveImagePath(const char *) {}
extern "C" int InitQVRecvImageCallbackFun(RecvImageCallbackFun) { return -1; }
extern "C" int InitQVQueryWhiteListProgressCallbackFun(QueryWhiteListProgressCallbackFun) { return -1; }
extern "C" int InitQVQueryDeviceStateCallbackFun(QueryDeviceStateCallbackFun) { return -1; }
extern "C" int qvparkSetCommunicateWay(int) { return -1; }
extern "C" int qvparkEnableSaveLog(int, int, int, char *) { return -1; }
extern "C" int qvparkEnableSaveImage(int, char *) { return -1; }
extern "C" const char *qvparkGetSDKVersion(void) { return QVPARK_VERSION_TEXT; }
