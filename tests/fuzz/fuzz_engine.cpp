// The engine in every mode, with any input and any buffer sizes, against
// the byte-at-a-time model. Input: the mode, the two buffer sizes, then the
// bytes to convert.
#include "../conversion_model.h"

#include "platform/byte_stream.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

int memory_file(const unsigned char* data, std::size_t size)
{
    int fd = memfd_create("linend-fuzz", MFD_CLOEXEC);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) || lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    if (size < 5)
        return 0;
    auto mode = static_cast<ConversionMode>(data[0] % 7);
    std::size_t in_size = 1 + (data[1] | data[2] << 8) % 4096;
    std::size_t out_size = 66 + (data[3] | data[4] << 8) % 8192;
    data += 5;
    size -= 5;

    int in_fd = memory_file(data, size);
    int out_fd = memory_file(nullptr, 0);
    // Buffers of exactly these sizes, so that a store past their end is seen.
    std::vector<unsigned char> in_buffer(in_size), out_buffer(out_size);
    InputStream in = input_stream(in_fd, in_buffer.data(), in_size);
    OutputStream out = output_stream(out_fd, out_buffer.data(), out_size);
    convert_stream(in, out, mode);
    if (in.error.failed() || output_flush(out).failed())
        std::abort();

    std::string converted;
    char chunk[65536];
    lseek(out_fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(out_fd, chunk, sizeof chunk)) > 0;)
        converted.append(chunk, static_cast<std::size_t>(n));
    close(in_fd);
    close(out_fd);
    std::string input(reinterpret_cast<const char*>(data), size);
    if (converted != conversion_model(input, mode)) {
        std::fprintf(stderr, "mode %d, buffers %zu and %zu: output differs from the model\n",
                     static_cast<int>(mode), in_size, out_size);
        std::abort();
    }
    // The first change, by the definition: the first special byte, and
    // under DosToUnix the first CR before an LF.
    bool lf_special = mode == ConversionMode::UnixToDos || mode == ConversionMode::UnixToMac
        || mode == ConversionMode::DeleteLf;
    std::size_t expected = 0;
    for (; expected < size; ++expected) {
        char c = input[expected];
        if (mode == ConversionMode::DosToUnix ? c == '\r' && expected + 1 < size && input[expected + 1] == '\n'
                                              : c == (lf_special ? '\n' : '\r'))
            break;
    }
    if (find_first_change(data, size, mode) != expected)
        std::abort();
    return 0;
}
