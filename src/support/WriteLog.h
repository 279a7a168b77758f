// The library's internal interface: log writer (src/support/WriteLog.cpp).
// Nothing here is exported.
#ifndef QVPARK_SUPPORT_WRITELOG_H
#define QVPARK_SUPPORT_WRITELOG_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

int LogLevel(int level, char *text);
int LogSender(int sender, char *text);
int Log_SubTypeFilter(int senderSet, int sender);
// True when a line of this level and sender passes the filters: a caller
// that builds its text itself checks this first.
bool Log_Wants(int level, int sender);
// WriteLog without the formatting, for a line Log_Wants let through: text
// is length bytes (a NUL ends it early), cut as WriteLog cuts a formatted
// text of that length; no more than 2047 bytes of it are read.
void Log_WriteText(int level, int sender, const char *text, size_t length);
// value's decimal digits as "%d" writes them, into out (at least 11 bytes,
// not terminated); returns their count.
size_t Log_PutInt(char *out, int value);
// Test seam: the clock of the log writer alone (seconds since the epoch,
// converted to local time).  Null restores Clock_Now().
typedef long long (*LogClockFun)(void);
void Log_SetClock(LogClockFun clock);
// While the server runs the day's log file stays open between lines (it is
// opened again for a new name or when the file was removed or replaced);
// otherwise each line opens and closes it.  SocketInit/SocketClose switch it.
void Log_KeepOpen(bool keep);
// Lines at INFO and chattier written by this thread while hold is on may be
// held (see WriteLog.cpp); the receive loop writes them when due.
void Log_HoldOnThisThread(bool hold);
// True when lines are held; *due when they have waited long enough.
bool Log_HeldWaiting(long long nowMs, bool *due);
void Log_WriteHeldNow();
// Creates dir and every missing parent; a trailing '/' is removed from the
// caller's text.  1 done, 0 failed.
int Log_CreateDirectory(char *dir);
// Copies line (length bytes) into out, every control byte except a final
// '\n' written as "\xNN"; cut to fit outSize with the final '\n' kept.
// Returns the length written (out is terminated).
size_t Log_EscapeControls(const char *line, size_t length, char *out,
                          size_t outSize);

#endif  // QVPARK_SUPPORT_WRITELOG_H
