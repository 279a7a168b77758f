// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int Csv2Txt(const char *, const char *, char *) { return -1; }
int iscsvfield(const char *, char *) { return -1; }
int csvchr_conv(char *, char *, char, char, int, char *) { return -7; }
