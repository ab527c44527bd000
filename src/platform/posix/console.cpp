// The standard error stream and process exit on POSIX systems.
#include "platform/console.h"

#include "calls.h"
#include "platform/file_ops.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

void write_error_stream(const char* text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = retry_on_eintr([&] { return write(STDERR_FILENO, text, length); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A stream left non-blocking by whoever shares it, and full:
            // its reader is waited for, as a blocking stream would be.
            struct pollfd stream = {STDERR_FILENO, POLLOUT, 0};
            if (retry_on_eintr([&] { return poll(&stream, 1, -1); }) < 0)
                break;
            continue;
        }
        if (n <= 0)
            break;          // nowhere left to say it
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

bool error_stream_status(FileStatus* status)
{
    FileStatus now;
    if (file_status(STDERR_FILENO, &now).failed() || !now.is_regular)
        return false;
    *status = now;
    return true;
}

Error error_stream_reopen(const Directory& directory, const char* base, const FileStatus& expected)
{
    // Only a regular file, and only the one put in place: another may have
    // put a FIFO, or any file, under the name since.
    int fd = -1;
    if (Error error = open_regular(fd_of(directory.handle), base, O_WRONLY | O_APPEND, true, &fd); error.failed())
        return error;
    FileStatus opened;
    Error error = file_status(fd, &opened);
    if (error.ok() && !same_file(opened, expected))
        error = Error(ERROR_BUSY);
    if (error.failed()) {
        close(fd);
        return error;
    }
    // dup2 leaves the standard descriptor open across an exec, as it was.
    Error moved = error_of_call(retry_on_eintr([&] { return dup2(fd, STDERR_FILENO); }));
    close(fd);
    return moved;
}

void exit_process(int status)
{
    std::exit(status);
}
