// Error numbers and texts on Windows: the C runtime's, which are English.
#include "error.h"

#include <cerrno>
#include <cstring>

const int ERROR_IS_DIRECTORY = EISDIR;
// The runtime has no text for ENOTSUP.
const int ERROR_NOT_REGULAR_FILE = EINVAL;
const int ERROR_CROSS_DEVICE = EXDEV;
const int ERROR_EXISTS = EEXIST;
const int ERROR_BUSY = EBUSY;

const char* english_error_message(int error)
{
    // The runtime's own text for this one says less than it should.
    if (error == EBUSY)
        return "Device or resource busy";
    return std::strerror(error);
}
