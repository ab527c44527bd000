// The standard error stream and process exit on Windows.
#include "platform/console.h"

#include "calls.h"
#include "platform/utf8.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <windows.h>

namespace {

// Writes all `length` bytes to `err`; false where it takes no more.
bool write_bytes(HANDLE err, const char* text, std::size_t length)
{
    while (length > 0) {
        DWORD chunk = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(err, text, chunk, &written, nullptr) || written == 0)
            return false;
        text += written;
        length -= written;
    }
    return true;
}

} // namespace

std::size_t console_text(const char* text, std::size_t length, wchar_t* out, std::size_t room,
                         std::size_t* taken)
{
    std::size_t put = 0;
    std::size_t i = 0;
    while (i < length && put + 2 <= room) {
        char32_t code = REPLACEMENT_CHARACTER;
        std::size_t bytes = utf8_decode(text + i, length - i, &code);
        if (bytes == 0) {
            code = REPLACEMENT_CHARACTER;
            bytes = 1;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out[put++] = static_cast<wchar_t>(0xD800 + (code >> 10));
            out[put++] = static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
        } else {
            out[put++] = static_cast<wchar_t>(code);
        }
        i += bytes;
    }
    *taken = i;
    return put;
}

void file_text(char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length;) {
        char32_t code = 0;
        std::size_t bytes = utf8_decode(text + i, length - i, &code);
        // A surrogate of a name takes the 3 bytes of the character that
        // stands for one that cannot be shown.
        if (bytes != 0 && is_surrogate(code))
            utf8_encode(REPLACEMENT_CHARACTER, text + i);
        i += bytes != 0 ? bytes : 1;
    }
}

void write_error_stream(const char* text, std::size_t length)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE)
        return;
    // A console shows every character of UTF-16; a file or a pipe takes
    // UTF-8, in which every name can be written, and which is read as
    // written. Both in pieces of a buffer of their own: memory may be what
    // ran out.
    DWORD mode = 0;
    bool console = GetConsoleMode(err, &mode) != 0;
    while (length > 0) {
        std::size_t taken = 0;
        if (console) {
            wchar_t wide[1024];
            std::size_t units = console_text(text, length, wide, sizeof wide / sizeof wide[0], &taken);
            DWORD written = 0;
            if (!WriteConsoleW(err, wide, static_cast<DWORD>(units), &written, nullptr) || written != units)
                return;     // nowhere left to say it
        } else {
            char bytes[4096];
            taken = length < sizeof bytes ? length : sizeof bytes;
            // Not across a character: its bytes stay together.
            while (taken < length && taken > 0 && (static_cast<unsigned char>(text[taken]) & 0xC0) == 0x80)
                --taken;
            if (taken == 0)
                taken = length < sizeof bytes ? length : sizeof bytes;
            std::memcpy(bytes, text, taken);
            file_text(bytes, taken);
            if (!write_bytes(err, bytes, taken))
                return;
        }
        text += taken;
        length -= taken;
    }
}

bool error_stream_status(FileStatus* status)
{
    // A file open as the error stream is never replaced here: nothing to
    // follow.
    (void)status;
    return false;
}

Error error_stream_reopen(const Directory& directory, const char* base, const FileStatus& expected)
{
    (void)directory;
    (void)base;
    (void)expected;
    return Error(ENOSYS);
}

void exit_process(int status)
{
    std::exit(status);
}
