// The library's internal interface: output failures (src/support/OutputFailures.cpp).
// Nothing here is exported.
#ifndef QVPARK_SUPPORT_OUTPUTFAILURES_H
#define QVPARK_SUPPORT_OUTPUTFAILURES_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// kind: QV_FAIL_LOG or QV_FAIL_PICTURE; step: what failed.  Note reports a
// new cause once (standard error, and the log for pictures) and counts lost
// lines or pictures; Ok ends a failure (reported once).  No lock of the
// library may be held but the table lock; never under the log lock.
enum { QV_FAIL_LOG = 0, QV_FAIL_PICTURE = 1 };
enum { QV_STEP_MKDIR = 0, QV_STEP_OPEN = 1, QV_STEP_WRITE = 2, QV_STEP_NOT_DIR = 3 };
void OutputFailure_Note(int kind, const char *dir, int step, int err, unsigned int lost);
void OutputFailure_Ok(int kind, const char *dir);
void OutputFailure_ForgetInChild();
// CreateDirectory without its line on standard error for the library's own
// callers: EndQuiet gives the errno of the first level that failed on this
// thread since BeginQuiet (0 none) and that level's path.
void FileUtils_BeginQuiet();
int FileUtils_EndQuiet(char *level, size_t size);

#endif  // QVPARK_SUPPORT_OUTPUTFAILURES_H
