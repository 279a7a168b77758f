// The library's internal interface: console lines (src/support/Console.cpp).
// Nothing here is exported.
#ifndef QVPARK_SUPPORT_CONSOLE_H
#define QVPARK_SUPPORT_CONSOLE_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// A line for standard output, nothing while switched off
// (qvparkSetConsoleOutput); Console_Error: a line for standard error, always.
// While the server runs it is queued (bounded, per stream) and written in
// order by the acceptor when the descriptor has room, so no library thread
// waits for either; otherwise written at once when there is room.  Never
// SIGPIPE; a line that cannot be written (queue full, descriptor closed,
// invalid or broken) is dropped and counted.  Any thread, any lock.
void Console_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Console_Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The protocol's diagnostic lines on standard output (malformed frames,
// unknown codes, a frame that cannot be packed, the Y-0006 reports): as
// Console_Printf, and only while diagnostics are on as well.
void Console_Diagnostic(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Standard output or error closed by the application: /dev/null takes the
// number, so that no descriptor of the library gets it (and the lines).
void Console_GuardStandard();
// Lines dropped since load: stream 0 standard output, 1 standard error.
unsigned int Console_DroppedLines(int stream);
// Waits up to timeoutMs until every queued line has been written; true
// when the queues are empty.
bool Console_Flush(int timeoutMs);
// Server start: lines are queued from now on (0; -1 no wake-up pipe, lines
// stay written at once).  Server stop: the queues get up to budgetMs to
// drain, the rest is dropped and counted, lines are written at once again.
int Console_Start();
void Console_Stop(int budgetMs);
// The acceptor: the three descriptors to poll (wake-up pipe, standard
// output and standard error while lines wait for them), and the writing of
// queued lines once any is ready.
void Console_PollFds(struct pollfd fds[3]);
void Console_Service();
// In a child made by fork(), without the parent's threads: lines are
// written at once again (the child has no acceptor to write them).
void Console_ForgetInChild();

#endif  // QVPARK_SUPPORT_CONSOLE_H
