// guard.cpp -- see guard.h.
#include "guard.h"
#include "text_safe.h"
#include "util.h"

#include <atomic>
#include <string>

namespace qvgw {
namespace {
// Counts and logs exceptions caught in library callbacks; the count rises before the logging, so a
// failure whose log line throws still counts.
std::atomic<std::uint64_t> g_failures{0};
}

void CallbackFailed(const char *where, const char *what) noexcept
{
    g_failures++;
    try {
        Log(kError, "%s: event not handled: %s", where, what ? what : "");
    } catch (...) {
    }
}

std::uint64_t CallbackFailures() { return g_failures; }

}  // namespace qvgw
