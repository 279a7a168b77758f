// The library's lines on standard output ("... connected in ..."), which
// the application may switch off.
#include "qvpark_internal.h"

#include <stdarg.h>
#include <stdio.h>

static std::atomic<int> g_consoleOn{1};

extern "C" int qvparkSetConsoleOutput(int enable)
{
    if (enable != 0 && enable != 1)
        return -1;
    g_consoleOn.store(enable);
    return 0;
}

void Console_Printf(const char *format, ...)
{
    if (g_consoleOn.load() == 0 || format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}
