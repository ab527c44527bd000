// Small helpers for the POSIX implementation files: one retry loop for
// calls that a signal interrupts, one guard that keeps errno across the
// clean-up after a failure.
#pragma once

#include <cerrno>

// Calls `call` again while it fails with EINTR; returns its last result.
template <typename Call>
auto retry_on_eintr(Call call)
{
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// Puts errno back, when it goes out of scope, to what it was when made.
struct KeepErrno {
    int saved = errno;
    KeepErrno() = default;
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;
    ~KeepErrno() { errno = saved; }
};
