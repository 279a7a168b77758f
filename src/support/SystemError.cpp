// The system error behind a failure, kept per thread: a result code says
// which step failed, errno says why (a port in use, a directory without
// write permission), and the log may be off or elsewhere.
#include "qvpark_internal.h"

static thread_local int t_lastSystemError = 0;

void SysErr_Set(int err) { t_lastSystemError = err; }

extern "C" int qvparkLastSystemError(void) { return t_lastSystemError; }
