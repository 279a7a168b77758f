// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int CreateImageName(_IPCAMInfo *) { return -1; }
int SaveImageFile(unsigned char *, int, char *) { return -1; }
char *CarPlateColor2Str(int, char *) { return nullptr; }
int MyCreateDirectory(char *) { return 0; }
