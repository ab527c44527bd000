// Errors as values: what a call that can fail gives back, and the English
// text of an error number. The report line of a file is report.h's.
//
// Every call of the platform layer that can fail returns an Error: 0 where
// it did what it says, else the C runtime's error number of why not. The
// system's own codes (errno, GetLastError) become that number in one place
// on each system, at once after the call that set them. Nothing reads them
// later, and an error is kept nowhere but in the value the call returned.
#pragma once

#include <cerrno>
#include <cstddef>
#include <new>

struct [[nodiscard]] Error {
    int number = 0;

    constexpr Error() = default;
    constexpr explicit Error(int error_number) : number(error_number) {}
    constexpr bool ok() const { return number == 0; }
    constexpr bool failed() const { return number != 0; }
    constexpr bool operator==(const Error&) const = default;
};

// Error numbers the program itself decides on.
extern const int ERROR_IS_DIRECTORY;        // "Is a directory"
extern const int ERROR_NOT_REGULAR_FILE;    // a FIFO, device or socket
extern const int ERROR_EXISTS;              // "File exists"
extern const int ERROR_BUSY;                // "Device or resource busy": changed meanwhile
// The file read is no longer the one under its name, and was not written
// in place. Another complete file came under the name (another run's
// conversion, an editor's save), or only its status changed. The file is
// then converted again from what its name holds; never reported as such.
extern const int ERROR_REPLACED;

// Runs `call`, which gives an Error; where memory runs out on its way (a
// standard container or string that throws), ENOMEM. The one place where
// an exhaustion that is thrown becomes a value.
template <typename Call>
Error unless_out_of_memory(Call call)
{
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return Error(ENOMEM);
    }
}

// The C library's English message for `error`, whatever the user's locale,
// or "Unknown error N". Copies at most `size` - 1 bytes and a NUL to `text`.
void error_text(int error, char* text, std::size_t size);

// The system's English message for `error`, or null; for error_text.
const char* english_error_message(int error);
