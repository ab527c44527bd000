// The argument vector as the process receives it, with a flag byte in front
// of every argument string.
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

// Replaces the vector that main() received by one whose strings carry their
// flag bytes. Ends the process when memory runs out.
void start_up(int& argc, char**& argv);
