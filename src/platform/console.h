// The standard error stream, unbuffered: each call writes its bytes at once.
#pragma once

#include <cstddef>

void write_error_stream(const char* text, std::size_t length);

[[noreturn]] void exit_process(int status);

// The one message of a run that memory ran short for, and its status.
[[noreturn]] inline void exit_out_of_memory()
{
    static const char message[] = "Out of memory while expanding wildcards\n";
    write_error_stream(message, sizeof message - 1);
    exit_process(255);
}
