// guard.h -- the body of every callback that a library (libqvpark,
// libmosquitto) calls runs inside Guarded: an exception thrown there would
// end the process (or unwind through C frames), so it is logged and counted
// instead, and the callback returns.
#ifndef QVPARKD_GUARD_H
#define QVPARKD_GUARD_H

#include <cstdint>
#include <exception>

namespace qvgw {

void CallbackFailed(const char *where, const char *what) noexcept;
std::uint64_t CallbackFailures();

template <class F>
void Guarded(const char *where, F &&body) noexcept
{
    try {
        body();
    } catch (const std::exception &e) {
        CallbackFailed(where, e.what());
    } catch (...) {
        CallbackFailed(where, "unknown exception");
    }
}

}  // namespace qvgw

#endif
