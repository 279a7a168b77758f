// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

extern "C" int qvVoiceSetting(char *, int, int, int, int, int) { return -1; }
extern "C" int qvBroadcastContent(char *, int, char *) { return -1; }
