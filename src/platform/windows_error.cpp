// Error numbers and texts on Windows. The platform layer turns the system's
// error codes into the C runtime's error numbers, whose English texts the
// runtime gives.
#include "error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

const int ERROR_IS_DIRECTORY = EISDIR;
const int ERROR_NOT_REGULAR_FILE = EINVAL;
const int ERROR_CROSS_DEVICE = EXDEV;
const int ERROR_EXISTS = EEXIST;

int last_error() { return errno; }

void set_last_error(int error) { errno = error; }

void error_text(int error, char* text, std::size_t size)
{
    if (size == 0)
        return;
    int saved = errno;
    const char* message = std::strerror(error);
    errno = saved;
    char unknown[32];
    if (message == nullptr || std::strncmp(message, "Unknown error", 13) == 0) {
        std::snprintf(unknown, sizeof unknown, "Unknown error %d", error);
        message = unknown;
    }
    std::snprintf(text, size, "%s", message);
}
