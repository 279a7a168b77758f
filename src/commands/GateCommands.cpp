// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

extern "C" int CaptureImage(char *) { return -1; }
extern "C" int qvparkReboot(char *) { return -1; }
extern "C" int qvparkGetVersion(char *, char *) { return -1; }
extern "C" int qvparkOpen(char *) { return -1; }
extern "C" int qvparkClose(char *) { return -1; }
extern "C" int qvparkCompelOpen(char *) { return -1; }
extern "C" int qvparkRevert(char *) { return -1; }
extern "C" int qvparkQueryStatus(char *) { return -1; }
int qvparkCompelClose(char *) { return -1; }
