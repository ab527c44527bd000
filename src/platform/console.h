// The standard error stream, unbuffered: each call writes its bytes at once.
#pragma once

#include <cstddef>

void write_error_stream(const char* text, std::size_t length);

[[noreturn]] void exit_process(int status);
