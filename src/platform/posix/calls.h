// What the POSIX implementation files share: a handle's descriptor, the
// mode of a private file, one retry loop for calls a signal interrupts,
// and the error of the call that has just failed.
#pragma once

#include "platform/error.h"
#include "platform/file_ops.h"

#include <cerrno>
#include <sys/file.h>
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

// The error of the system call that has just failed, as a value: the one
// place where errno is read for it, at once after that call.
Error system_error();

// The result of a call that gives -1 (or another negative) on failure:
// its error, or none.
inline Error error_of_call(long result)
{
    return result < 0 ? system_error() : Error();
}

// Opens the regular file under `name` in the directory `dir` with `flags`
// (an access mode, O_APPEND), and nothing else. ELOOP where the entry is a
// symbolic link, EISDIR where it is a directory, ERROR_NOT_REGULAR_FILE
// where it is a FIFO, device or socket; none of these is opened. Where
// others may put another entry under the name (`others_may_rename`), the
// entry is reached as itself and opened through that descriptor. So what
// was looked at is what is opened. Elsewhere its kind is read from the
// entry, which only this user or root can change.
Error open_regular(int dir, const char* name, int flags, bool others_may_rename, int* fd);

// Takes this process's exclusive lock of `fd` without waiting: EWOULDBLOCK
// where another holds a lock of it.
inline Error lock_at_once(int fd)
{
    return error_of_call(retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }));
}
