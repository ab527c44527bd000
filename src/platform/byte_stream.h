// Buffered raw byte streams over open files. The storage of each buffer is
// the caller's, so a stream costs no allocation.
//
// Reading gives runs of bytes: `input_fill` makes at least one byte
// available, or reports the end of the input (also after a failed read,
// which leaves `error` set). Writing reserves room in the buffer, writes the
// bytes there and commits them; a failed write leaves `error` set and the
// later bytes are dropped.
#pragma once

#include "file_ops.h"

#include <cstddef>
#include <cstdint>

struct InputStream {
    FileHandle handle = INVALID_FILE_HANDLE;
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t position = 0;
    std::size_t length = 0;
    bool at_end = false;
    Error error;            // of the failed read, 0 if none
    std::int64_t total = 0; // bytes read from the file so far
    // The size the file had when it was opened, or -1: once that much is
    // read, the end is taken as reached without another read. A file that
    // grew meanwhile is found changed when it is checked before its
    // rename.
    std::int64_t size = -1;
};

struct OutputStream {
    FileHandle handle = INVALID_FILE_HANDLE;
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t length = 0;
    Error error;            // of the first failed write, 0 if none
    std::size_t unwritten = 0;  // bytes written since the system was last told to write them out
};

InputStream input_stream(FileHandle handle, unsigned char* buffer, std::size_t capacity);
OutputStream output_stream(FileHandle handle, unsigned char* buffer, std::size_t capacity);

// Bytes available after a refill if needed; 0 at the end of the input.
std::size_t input_fill(InputStream& in);

inline const unsigned char* input_data(const InputStream& in) { return in.buffer + in.position; }
inline void input_consume(InputStream& in, std::size_t count) { in.position += count; }

// Room for `count` bytes (at most the capacity), writing out the buffer first if needed.
unsigned char* output_reserve(OutputStream& out, std::size_t count);
inline void output_commit(OutputStream& out, std::size_t count) { out.length += count; }

// Writes out the buffered bytes; the error of this or any earlier write
// that failed.
Error output_flush(OutputStream& out);
