// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int code_convert(const char *, const char *, char *, unsigned int, char *, unsigned int) { return -1; }
int utf8Togb2312(char *, int, char *, int) { return -1; }
int gb2312Toutf8(char *, unsigned int, char *, unsigned int) { return -1; }
