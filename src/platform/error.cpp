// The error text, on every system: errors are the C runtime's error
// numbers, into which the platform layer turns the system's own codes.
#include "error.h"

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
