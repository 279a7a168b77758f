// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int istime(char *) { return 0; }
int csvtime_conv(char *, char *, long *) { return -1; }
int ErrorInfo(int, int, int, char *) { return 0; }
