// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int Log_StrReplace(char *, char *) { return 0; }
void _splitpath(const char *, char *, char *, char *, char *) {}
int CreateDirectory(const char *, char *) { return 0; }
char *GetModuleFileName(char *, char *, int) { return nullptr; }
