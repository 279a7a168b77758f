// The library's internal interface: settings from the environment
// (src/commands/Environment.cpp).
// Nothing here is exported.
#ifndef QVPARK_COMMANDS_ENVIRONMENT_H
#define QVPARK_COMMANDS_ENVIRONMENT_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Reads the QVPARK_* variables (SocketInit, before the server starts).
void Settings_ApplyEnvironment();

#endif  // QVPARK_COMMANDS_ENVIRONMENT_H
