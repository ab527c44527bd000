// The standard error stream and process exit on Windows.
#include "platform/console.h"

#include <cerrno>
#include <cstdlib>
#include <windows.h>

void write_error_stream(const char* text, std::size_t length)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    while (length > 0 && err != nullptr && err != INVALID_HANDLE_VALUE) {
        DWORD chunk = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(err, text, chunk, &written, nullptr) || written == 0)
            break;          // nowhere left to say it
        text += written;
        length -= written;
    }
}

bool error_stream_status(FileStatus* status)
{
    // A file open as the error stream is never replaced here: nothing to
    // follow.
    (void)status;
    return false;
}

Error error_stream_reopen(const Directory& directory, const char* base)
{
    (void)directory;
    (void)base;
    return Error(ENOSYS);
}

void exit_process(int status)
{
    std::exit(status);
}
