// The line-ending engine: one pass over a byte stream under one mode.
#pragma once

#include "platform/byte_stream.h"

#include <cstddef>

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

// Copies `in` from its position to its end into `out`, with CR and LF
// rewritten under `mode`. Stops at the end of the input or at a failed read;
// failures stay recorded in the streams. The output buffer must hold at
// least 66 bytes.
void convert_stream(InputStream& in, OutputStream& out, ConversionMode mode);

// The offset of the first byte in [p, p + n) that `mode` changes, n if
// there is none. Under DosToUnix a CR in the last byte counts as no
// change: whether it is depends on the byte after it.
std::size_t find_first_change(const unsigned char* p, std::size_t n, ConversionMode mode);
