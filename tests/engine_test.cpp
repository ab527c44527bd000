// The conversion engine against the byte tables of every mode.
#include "support.h"

#include "convert/rewrite.h"
#include "platform/file_ops.h"

#include <cerrno>
#include <random>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace {

using Mode = ConversionMode;
// The order is fixed by the output columns of TABLE, which the table test pairs with these modes
// by index. A mode added or moved here needs the same change in every row.
constexpr Mode ALL_MODES[] = {Mode::DosToUnix, Mode::UnixToDos, Mode::MacToUnix, Mode::MacToDos,
                              Mode::UnixToMac, Mode::DeleteCr, Mode::DeleteLf};

std::string model(const std::string& input, Mode mode) { return conversion_model(input, mode); }

class Engine : public ScratchDir {
protected:
    // Runs convert_stream over a file holding `input`, with buffers of the given sizes.
    std::string convert(const std::string& input, Mode mode, std::size_t in_size = 4096,
                        std::size_t out_size = 4096)
    {
        // Tests call this many times over, so "in" and "out" are the same two names each time, and
        // nothing here removes them in between.
        write_file("in", input);
        FileHandle in_handle, out_handle;
        // EXPECT rather than ASSERT throughout, since googletest's fatal checks need a function
        // returning void.
        EXPECT_TRUE(file_open_read("in", &in_handle).ok());
        EXPECT_TRUE(create_output_file("out", &out_handle));
        std::vector<unsigned char> in_buffer(in_size), out_buffer(out_size);
        InputStream in = input_stream(in_handle, in_buffer.data(), in_size);
        OutputStream out = output_stream(out_handle, out_buffer.data(), out_size);
        // Gives no result to check. Failures are read afterwards from the streams themselves.
        convert_stream(in, out, mode);
        EXPECT_EQ(in.error.number, 0);
        // Must come before the close and read_file, as the last converted bytes may still sit in
        // out_buffer.
        EXPECT_TRUE(output_flush(out).ok());
        (void)file_close(in_handle);
        (void)file_close(out_handle);
        return read_file("out");
    }
};

struct TableRow {
    const char* input;
    // For example, "61 0D 62" has "61 0D 0A 62" at index 3, the result for MacToDos.
    const char* output[7];  // in the order of ALL_MODES
};

// Inputs and outputs in hex; 61 and 62 stand for ordinary bytes.
const TableRow TABLE[] = {
    {"61 0D 0A 62", {"61 0A 62", "61 0D 0D 0A 62", "61 0A 0A 62", "61 0D 0A 0A 62", "61 0D 0D 62", "61 0A 62", "61 0D 62"}},
    {"61 0D 62", {"61 0D 62", "61 0D 62", "61 0A 62", "61 0D 0A 62", "61 0D 62", "61 62", "61 0D 62"}},
    {"61 0A 62", {"61 0A 62", "61 0D 0A 62", "61 0A 62", "61 0A 62", "61 0D 62", "61 0A 62", "61 62"}},
    {"0D 0D 0A", {"0D 0A", "0D 0D 0D 0A", "0A 0A 0A", "0D 0A 0D 0A 0A", "0D 0D 0D", "0A", "0D 0D"}},
    {"61 0D", {"61 0D", "61 0D", "61 0A", "61 0D 0A", "61 0D", "61", "61 0D"}},
    {"", {"", "", "", "", "", "", ""}},
    {"00 1A 80 FF", {"00 1A 80 FF", "00 1A 80 FF", "00 1A 80 FF", "00 1A 80 FF", "00 1A 80 FF", "00 1A 80 FF", "00 1A 80 FF"}},
    {"0A 0D", {"0A 0D", "0D 0A 0D", "0A 0A", "0A 0D 0A", "0D 0D", "0A", "0D"}},
    {"0D 0A 0D 0A", {"0A 0A", "0D 0D 0A 0D 0D 0A", "0A 0A 0A 0A", "0D 0A 0A 0D 0A 0A", "0D 0D 0D 0D", "0A 0A", "0D 0D"}},
};

TEST_F(Engine, TableOfEveryModeWithSmallAndLargeBuffers)
{
    // Tiny input buffers split the pairs: with 2 bytes, "61 0D 0A 62" arrives as 61 0D, then 0A
    // 62. Outputs in TABLE have at most 6 bytes, so filling the output buffer is left to the
    // random test.
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 66}, {2, 67}, {3, 66}, {4096, 4096}};
    for (const TableRow& row : TABLE)
        for (int m = 0; m < 7; ++m)
            for (auto [in_size, out_size] : sizes)
                EXPECT_EQ(convert(hex_bytes(row.input), ALL_MODES[m], in_size, out_size),
                          hex_bytes(row.output[m]))
                    << "input " << row.input << ", mode " << m << ", buffers " << in_size << "/" << out_size;
}

TEST_F(Engine, DosToUnixDropsOnlyTheCrNextToAnLf)
{
    // "0D" and "0D 0D" end in a CR with nothing after it, which must still be written. FF equals
    // -1 as a signed char, the usual EOF value, yet must pass as data.
    const std::pair<const char*, const char*> cases[] = {
        {"0D 0D 0D 0A", "0D 0D 0A"}, {"0D", "0D"},       {"0D 0D", "0D 0D"},
        {"0D 61", "0D 61"},          {"0D FF 0A", "0D FF 0A"}, {"FF", "FF"},
        {"0D 0A 0A", "0A 0A"},       {"0A 0D 0A", "0A 0A"},
    };
    // With a size of 2, "0A 0D 0A" puts the CR last in one fill and its LF first in the next.
    for (auto [input, output] : cases)
        for (std::size_t in_size : {1, 2, 4096})
            EXPECT_EQ(convert(hex_bytes(input), Mode::DosToUnix, in_size, 66), hex_bytes(output))
                << input << " with an input buffer of " << in_size;
}

// Random inputs, biased toward CR and LF, against the byte-at-a-time model,
// with buffer sizes that put the look-ahead across every kind of boundary.
TEST_F(Engine, MatchesTheModelOnRandomInput)
{
    // The fixed seed and plain remainders, instead of library distributions, repeat the same
    // inputs on every run.
    std::mt19937 random(20261222);
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 66}, {7, 67}, {13, 100}, {49, 68}, {300, 70}, {4096, 1000}, {4096, 9000}};
    for (int round = 0; round < 60; ++round) {
        // Alphabets from sparse text to nothing but line-ending bytes.
        int kind = round % 4;
        // Counts steps, not bytes, and may be 0. The last kind adds up to 20 bytes a step, so its
        // inputs grow well past this number.
        std::size_t length = random() % (round < 40 ? 700 : 5000);
        std::string input;
        for (std::size_t i = 0; i < length; ++i) {
            // One draw picks the step's token, with the thresholds below as percentages.
            unsigned r = random() % 100;
            if (kind == 0)
                input += r < 3 ? '\r' : r < 6 ? '\n' : static_cast<char>(random() % 256);
            else if (kind == 1)
                input += r < 33 ? '\r' : r < 66 ? '\n' : 'x';
            else if (kind == 2)
                input += r < 50 ? '\r' : '\n';
            else
                input += r < 10 ? "\r\n" : r < 12 ? "\r" : std::string(1 + random() % 20, 'y');
        }
        for (Mode mode : ALL_MODES) {
            // Draws from the same generator as the inputs, so adding a mode changes every later
            // round.
            auto [in_size, out_size] = sizes[random() % std::size(sizes)];
            ASSERT_EQ(convert(input, mode, in_size, out_size), model(input, mode))
                << "round " << round << ", mode " << static_cast<int>(mode) << ", buffers " << in_size
                << "/" << out_size;
        }
    }
}

#ifndef _WIN32
TEST_F(Engine, FailedReadEndsTheConversionAndStaysRecorded)
{
    // A directory opens for reading, but read() on it fails with EISDIR.
    ASSERT_EQ(mkdir("directory", 0755), 0);
    FileHandle dir_handle, out_handle;
    ASSERT_TRUE(file_open_read("directory", &dir_handle).ok());
    ASSERT_TRUE(create_output_file("out", &out_handle));
    unsigned char in_buffer[16], out_buffer[128];
    InputStream in = input_stream(dir_handle, in_buffer, sizeof in_buffer);
    OutputStream out = output_stream(out_handle, out_buffer, sizeof out_buffer);
    convert_stream(in, out, Mode::DosToUnix);
    EXPECT_EQ(in.error.number, EISDIR);
    // A failed read must not mark the output as failed too.
    EXPECT_TRUE(output_flush(out).ok());
    (void)file_close(dir_handle);
    (void)file_close(out_handle);
    EXPECT_EQ(read_file("out"), "");
}

TEST_F(Engine, FailedWriteStaysRecordedWhileTheInputIsReadToItsEnd)
{
    // Becomes 200000 bytes as CR LF, far beyond the 4096-byte output buffer, so writes already
    // fail during the conversion, before the final flush.
    write_file("in", std::string(100000, '\n'));
    FileHandle in_handle, full_handle;
    ASSERT_TRUE(file_open_read("in", &in_handle).ok());
    // This device opens normally and fails each write with ENOSPC.
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    full_handle = fd;
    unsigned char in_buffer[4096], out_buffer[4096];
    InputStream in = input_stream(in_handle, in_buffer, sizeof in_buffer);
    OutputStream out = output_stream(full_handle, out_buffer, sizeof out_buffer);
    convert_stream(in, out, Mode::UnixToDos);
    // Shows that the conversion went on reading after the first failed write.
    EXPECT_TRUE(in.at_end);
    EXPECT_EQ(in.error.number, 0);
    EXPECT_FALSE(output_flush(out).ok());
    EXPECT_EQ(out.error.number, ENOSPC);
    (void)file_close(in_handle);
    (void)file_close(full_handle);
}
#endif

} // namespace
