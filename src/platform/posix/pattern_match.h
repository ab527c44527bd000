// What the POSIX directory search matches names by, for its tests.
#pragma once

// Whether `name` matches `pattern`: '?' stands for any one byte, '*' for
// any run of bytes, every other byte for itself.
bool pattern_matches(const char* pattern, const char* name);
