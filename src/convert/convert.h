// File conversion: the line-ending engine and the in-place rewrite of one file.
#pragma once

#include "platform/byte_stream.h"

// The conversion of a run, chosen once from the option.
enum class ConversionMode : unsigned char {
    DosToUnix,  // each CR directly before an LF is removed
    UnixToDos,  // each LF becomes CR LF
    MacToUnix,  // each CR becomes LF
    MacToDos,   // each CR becomes CR LF
    UnixToMac,  // each LF becomes CR
    DeleteCr,   // each CR is removed
    DeleteLf,   // each LF is removed
};

inline constexpr unsigned char CR = 0x0D;
inline constexpr unsigned char LF = 0x0A;

// The temporary file, in the current directory, that receives the
// converted bytes before it takes the file's place.
inline constexpr char TEMP_FILE_NAME[] = "$linend$.$$$";

// Copies `in` from its position to its end into `out`, with CR and LF
// rewritten under `mode`. Stops at the end of the input or at a failed read;
// failures stay recorded in the streams. The output buffer must hold at
// least 66 bytes.
void convert_stream(InputStream& in, OutputStream& out, ConversionMode mode);

// The offset of the first byte in [p, p + n) that `mode` changes, n if
// there is none. Under DosToUnix a CR in the last byte counts as no
// change: whether it is depends on the byte after it.
std::size_t find_first_change(const unsigned char* p, std::size_t n, ConversionMode mode);

// Converts the file `name` in place. Returns false, after one report line on
// the error stream, when the file could not be converted; the file is then
// as it was.
bool convert_file(const char* name, ConversionMode mode);

// Converts the files `names[0]` to `names[count - 1]` in place, in this
// order, with the same reports in the same order as convert_file one by
// one would give. Returns false when any could not be converted.
bool convert_files(char* const* names, int count, ConversionMode mode);

// One line on the error stream: `name`, ": " (both only if the name is not
// empty), the text of the current error number, a newline.
void report_file_error(const char* name);
