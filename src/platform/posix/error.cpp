// Error numbers and texts on POSIX systems.
#include "platform/error.h"

#include "calls.h"

#include <cerrno>
#include <locale.h>
#include <string.h>

const int ERROR_IS_DIRECTORY = EISDIR;
const int ERROR_NOT_REGULAR_FILE = ENOTSUP;
const int ERROR_EXISTS = EEXIST;
const int ERROR_BUSY = EBUSY;
const int ERROR_REPLACED = ESTALE;

const char* english_error_message(int error)
{
    // The messages of the "C" locale are the library's own English texts,
    // whatever language the user's locale would translate them into.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c_locale == static_cast<locale_t>(0) ? nullptr : strerror_l(error, c_locale);
}

Error system_error()
{
    return Error(errno);
}
