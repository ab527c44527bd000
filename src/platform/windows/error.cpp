// Error numbers and texts on Windows: the C runtime's, which are English.
#include "platform/error.h"

#include "calls.h"

#include <cerrno>
#include <cstring>
#include <windows.h>
// The system names one of its own codes so: the program's is meant here.
#undef ERROR_BUSY

const int ERROR_IS_DIRECTORY = EISDIR;
// The runtime has no text for ENOTSUP.
const int ERROR_NOT_REGULAR_FILE = EINVAL;
const int ERROR_EXISTS = EEXIST;
const int ERROR_BUSY = EBUSY;
const int ERROR_REPLACED = ECANCELED;

const char* english_error_message(int error)
{
    // The runtime's own text for this one says less than it should.
    if (error == EBUSY)
        return "Device or resource busy";
    return std::strerror(error);
}

// The system's codes become the C runtime's error numbers, so that every
// report has the runtime's English text.
Error system_error(DWORD code)
{
    return Error(errno_for(code));
}

Error system_error()
{
    return system_error(GetLastError());
}

int errno_for(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_DRIVE_LOCKED:
        return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_BROKEN_PIPE: return EPIPE;
    default: return EINVAL;
    }
}
