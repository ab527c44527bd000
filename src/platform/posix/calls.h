// What the POSIX implementation files share: the descriptor of a handle,
// the mode of a file made private, one retry loop for calls that a signal
// interrupts, one guard that keeps errno across the clean-up after a
// failure.
#pragma once

#include "platform/file_ops.h"

#include <cerrno>
#include <sys/stat.h>

inline int fd_of(FileHandle handle) { return static_cast<int>(handle); }

// The permission bits of a file for the running user alone.
inline constexpr mode_t PRIVATE_MODE = S_IRUSR | S_IWUSR;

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
