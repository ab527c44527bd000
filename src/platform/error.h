// The error number of the last failed operation and its English text.
#pragma once

#include <cstddef>

// Error numbers the program itself decides on.
extern const int ERROR_IS_DIRECTORY;        // "Is a directory"
extern const int ERROR_NOT_REGULAR_FILE;    // a FIFO, device or socket
extern const int ERROR_EXISTS;              // "File exists"
extern const int ERROR_BUSY;                // "Device or resource busy": changed meanwhile
extern const int ERROR_IS_LINK;             // a symbolic link where none is followed (never reported)
extern const int ERROR_NEEDS_NAME;          // no file without a name here (never reported)

int last_error();
void set_last_error(int error);

// The error number for an error code of the system's own (on Windows,
// GetLastError's); on POSIX systems the two are one.
int error_from_system(unsigned long code);

// The C library's English message for `error`, whatever the user's locale,
// or "Unknown error N". Copies at most `size` - 1 bytes and a NUL to `text`.
void error_text(int error, char* text, std::size_t size);

// The system's English message for `error`, or null; for error_text.
const char* english_error_message(int error);

// One line on the error stream: `name`, ": " (both only if the name is not
// empty), the text of the current error number, a newline. Put together
// without allocating: memory may be what ran out.
void report_file_error(const char* name);
