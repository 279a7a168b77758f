// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int qvparkEnableCamera(char *, int) { return -1; }
int qvparkUPloadImageCount(char *, int) { return -1; }
int qvparkModifyCameraIP(char *, char *) { return -1; }
int qvparkModifyServerPort(char *, int) { return -1; }
int qvparkModifyServerIP(char *, char *) { return -1; }
int qvparkStopCameraDiscern(char *) { return -1; }
int qvparkQueryAuxiliayDevice(char *) { return -1; }
int VideoCommand(char *, int) { return -1; }
int SaveH264Command(char *, int) { return -1; }
