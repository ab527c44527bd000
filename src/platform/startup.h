// The start of the process: its standard descriptors made safe, and the
// argument vector as the process receives it, with a flag byte in front of
// every argument string.
#pragma once

// The flag byte, stored in the byte just before an argument's first character.
using ArgFlags = unsigned char;

// Set by the start-up on an argument that must be taken literally.
inline constexpr ArgFlags ARG_FLAGS_EXEMPT = 0x01;
// Either bit keeps an argument from being expanded.
inline constexpr ArgFlags ARG_FLAGS_NO_EXPAND = 0x03;
// Carried by every name that the expansion generates.
inline constexpr ArgFlags ARG_FLAGS_GENERATED = 0x84;

inline ArgFlags arg_flags(const char* argument)
{
    return static_cast<ArgFlags>(argument[-1]);
}

// Opens each standard descriptor (input, output, error) that the process
// was started without on the null device. Else a file the run opens later
// would take its number and have reports written into it. Called first,
// before anything can open a file. Ends the process with status 2, before
// any file is touched, where the null device cannot be opened. Also makes
// a write past the file size limit a failed write ("File too large")
// rather than a signal that ends the run.
void open_standard_descriptors();

// Replaces the vector that main() received by one whose strings carry their
// flag bytes. False, with nothing replaced, where memory runs out.
bool start_up(int& argc, char**& argv);
