// Error numbers and texts on POSIX systems.
#include "error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <string.h>

const int ERROR_IS_DIRECTORY = EISDIR;
const int ERROR_NOT_REGULAR_FILE = ENOTSUP;
const int ERROR_CROSS_DEVICE = EXDEV;
const int ERROR_EXISTS = EEXIST;

int last_error() { return errno; }

void set_last_error(int error) { errno = error; }

void error_text(int error, char* text, std::size_t size)
{
    if (size == 0)
        return;
    // The messages of the "C" locale are the library's own English texts,
    // whatever language the user's locale would translate them into.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const char* message = nullptr;
    if (c_locale != static_cast<locale_t>(0)) {
        int saved = errno;
        message = strerror_l(error, c_locale);
        errno = saved;
    }
    char unknown[32];
    if (message == nullptr || std::strncmp(message, "Unknown error", 13) == 0) {
        std::snprintf(unknown, sizeof unknown, "Unknown error %d", error);
        message = unknown;
    }
    std::snprintf(text, size, "%s", message);
}
