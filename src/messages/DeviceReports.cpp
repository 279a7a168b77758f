// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

int Y_Command(Packet *, _IPCAMInfo *) { return 0; }
int Z_Command(Packet *, _IPCAMInfo *) { return 0; }
