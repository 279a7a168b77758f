// STUB: to be replaced by the real implementation.
#include "qvpark_internal.h"

extern "C" int SocketInit(int) { return -1; }
extern "C" int SocketClose(void) { return 0; }
int MySleep(int, int) { return 0; }
int EnvironmentCheck() { return 0; }
bool Server_OnReceiveThread() { return false; }
