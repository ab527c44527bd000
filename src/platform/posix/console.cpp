// The standard error stream and process exit on POSIX systems.
#include "platform/console.h"

#include "calls.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

void write_error_stream(const char* text, std::size_t length)
{
    int saved = errno;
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
    errno = saved;
}

void exit_process(int status)
{
    std::exit(status);
}
