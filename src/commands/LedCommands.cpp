// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

extern "C" int qvparkLedShow_P(char *, int, char *, char *, char *, char *, char *, int, char *, int, char *, char *, char *, char *) { return -1; }
extern "C" int qvparkLedShow(char *, char *) { return -1; }
extern "C" int qvparkLedShow_Z3(char *, int, int, int) { return -1; }
extern "C" int qvparkLedShow_ZF1(char *, char *) { return -1; }
