// The standard error stream, unbuffered: each call writes its bytes at once.
#pragma once

#include "error.h"

#include <cstddef>

void write_error_stream(const char* text, std::size_t length);

struct FileStatus;
struct Directory;

// The status of the file that the error stream writes to. False where it
// writes to none that a run could be given (a terminal, a pipe), or where
// this system tells none.
bool error_stream_status(FileStatus* status);

// Points the error stream at the entry `base` of `directory`, writing at
// its end, where that is the file `expected`. That file has just replaced
// the one the stream wrote to, which has no name any more. ERROR_BUSY
// where another file has come under the name since.
Error error_stream_reopen(const Directory& directory, const char* base, const FileStatus& expected);

[[noreturn]] void exit_process(int status);
