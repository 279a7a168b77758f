// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int J_Command(Packet *, _IPCAMInfo *) { return 0; }
void PlateResult_Release(_IPCAMInfo *) {}
char *TimeStamp2Str(unsigned int, char *out) { return out; }
