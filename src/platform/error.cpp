// The error number and its text, on every system: errors are the C
// runtime's error numbers, into which the platform layer turns the
// system's own codes.
#include "error.h"

#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int last_error() { return errno; }

void set_last_error(int error) { errno = error; }

void error_text(int error, char* text, std::size_t size)
{
    if (size == 0)
        return;
    int saved = errno;
    const char* message = english_error_message(error);
    errno = saved;
    char unknown[32];
    if (message == nullptr || std::strncmp(message, "Unknown error", 13) == 0) {
        std::snprintf(unknown, sizeof unknown, "Unknown error %d", error);
        message = unknown;
    }
    std::snprintf(text, size, "%s", message);
}

void report_file_error(const char* name)
{
    int error = last_error();
    char text[256];
    error_text(error, text, sizeof text);
    // As one write where it fits, so that lines of runs sharing the stream
    // do not interleave.
    char line[4096];
    bool named = name != nullptr && name[0] != '\0';
    std::size_t name_length = named ? std::strlen(name) : 0;
    std::size_t text_length = std::strlen(text);
    if (name_length + text_length + 3 > sizeof line) {
        write_error_stream(name, name_length);
        write_error_stream(": ", 2);
        write_error_stream(text, text_length);
        write_error_stream("\n", 1);
        return;
    }
    std::size_t length = 0;
    if (named) {
        std::memcpy(line, name, name_length);
        std::memcpy(line + name_length, ": ", 2);
        length = name_length + 2;
    }
    std::memcpy(line + length, text, text_length);
    length += text_length;
    line[length++] = '\n';
    write_error_stream(line, length);
}
