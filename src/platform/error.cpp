// The error text and the report line, on every system: errors are the C
// runtime's error numbers, into which the platform layer turns the
// system's own codes.
#include "error.h"

#include "console.h"

#include <cstdio>
#include <cstring>

void error_text(int error, char* text, std::size_t size)
{
    if (size == 0)
        return;
    const char* message = english_error_message(error);
    char unknown[32];
    if (message == nullptr || std::strncmp(message, "Unknown error", 13) == 0) {
        std::snprintf(unknown, sizeof unknown, "Unknown error %d", error);
        message = unknown;
    }
    std::snprintf(text, size, "%s", message);
}

namespace {

// The line of `parts` (`count` of them, the empty ones left out), each
// with ": " after it, then the text of `error` and a newline: as one
// write where it fits, so that lines of runs sharing the stream do not
// interleave.
void report(const char* const* parts, std::size_t count, Error error)
{
    char text[256];
    error_text(error.number, text, sizeof text);
    std::size_t text_length = std::strlen(text);
    char line[4096];
    std::size_t length = 0;
    bool fits = true;
    for (std::size_t i = 0; i < count && fits; ++i) {
        std::size_t part = parts[i] != nullptr ? std::strlen(parts[i]) : 0;
        if (part == 0)
            continue;
        fits = length + part + 2 + text_length + 1 <= sizeof line;
        if (fits) {
            std::memcpy(line + length, parts[i], part);
            std::memcpy(line + length + part, ": ", 2);
            length += part + 2;
        }
    }
    if (!fits || length + text_length + 1 > sizeof line) {
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t part = parts[i] != nullptr ? std::strlen(parts[i]) : 0;
            if (part == 0)
                continue;
            write_error_stream(parts[i], part);
            write_error_stream(": ", 2);
        }
        write_error_stream(text, text_length);
        write_error_stream("\n", 1);
        return;
    }
    std::memcpy(line + length, text, text_length);
    length += text_length;
    line[length++] = '\n';
    write_error_stream(line, length);
}

} // namespace

void report_file_error(const char* name, Error error)
{
    report(&name, 1, error);
}

void report_file_error(const char* name, const char* cause, Error error)
{
    const char* parts[] = {name, cause};
    report(parts, 2, error);
}
