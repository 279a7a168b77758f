// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int MD5File(char *, unsigned char *) { return -1; }
