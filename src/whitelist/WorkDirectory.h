// The library's internal interface: white-list work directory (src/whitelist/WorkDirectory.cpp).
// Nothing here is exported.
#ifndef QVPARK_WHITELIST_WORKDIRECTORY_H
#define QVPARK_WHITELIST_WORKDIRECTORY_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// The environment's QVPARK_WHITELIST_DIR.
void WorkDir_ApplyEnvironment();
// The TXT twin's path for a CSV path, in the work directory (made when it
// is the default and not made yet).  0, or an errno value with dir holding
// the directory that could not be had (dir: at least 200 bytes).
int WorkDir_TwinPath(const char *csvPath, char *txtPath, size_t txtSize,
                     char *dir, size_t dirSize);

#endif  // QVPARK_WHITELIST_WORKDIRECTORY_H
