// Buffering for the raw byte streams; the system calls are in file_ops.
#include "byte_stream.h"

#include <cstring>

InputStream input_stream(FileHandle handle, unsigned char* buffer, std::size_t capacity)
{
    InputStream in;
    in.handle = handle;
    in.buffer = buffer;
    in.capacity = capacity;
    return in;
}

OutputStream output_stream(FileHandle handle, unsigned char* buffer, std::size_t capacity)
{
    OutputStream out;
    out.handle = handle;
    out.buffer = buffer;
    out.capacity = capacity;
    return out;
}

std::size_t input_fill(InputStream& in)
{
    if (in.position < in.length)
        return in.length - in.position;
    in.position = in.length = 0;
    if (in.at_end)
        return 0;
    std::size_t got = 0;
    in.error = file_read(in.handle, in.buffer, in.capacity, &got);
    if (in.error.failed())
        got = 0;
    in.length = got;
    in.total += static_cast<std::int64_t>(got);
    if (got == 0 || in.total == in.size)
        in.at_end = true;
    return got;
}

namespace {

// Writes are made in whole pages where the buffer allows: the system
// copies whole pages into its cache faster.
constexpr std::size_t PAGE = 4096;

// Every so many bytes written, the system is told to start writing them
// out to the disk. The flush before the file takes its place then finds
// most of the file on the disk already.
constexpr std::size_t WRITE_BEHIND = 8 * 1024 * 1024;

bool write_out(OutputStream& out, std::size_t count)
{
    if (count > 0 && out.error.ok())
        out.error = file_write(out.handle, out.buffer, count);
    out.unwritten += count;
    if (WRITE_OUT_STARTS_ON_REQUEST && out.unwritten >= WRITE_BEHIND && out.error.ok()) {
        file_start_write_out(out.handle);
        out.unwritten = 0;
    }
    return out.error.ok();
}

} // namespace

unsigned char* output_reserve(OutputStream& out, std::size_t count)
{
    if (out.capacity - out.length >= count)
        return out.buffer + out.length;
    std::size_t whole = out.length / PAGE * PAGE;
    std::size_t rest = out.length - whole;
    if (whole > 0 && out.capacity - rest >= count) {
        write_out(out, whole);
        std::memmove(out.buffer, out.buffer + whole, rest);
        out.length = rest;
    } else {
        (void)output_flush(out);
    }
    return out.buffer + out.length;
}

Error output_flush(OutputStream& out)
{
    write_out(out, out.length);
    out.length = 0;
    return out.error;
}
