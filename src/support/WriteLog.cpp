// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

void WriteLog(int, int, const char *, ...) {}
int Log_CreatGlobalMutex() { return 0; }
int Log_destroyGlobalMutex() { return 0; }
int LogLevel(int, char *) { return 0; }
int LogSender(int, char *) { return 0; }
int Log_SubTypeFilter(int, int) { return 0; }
