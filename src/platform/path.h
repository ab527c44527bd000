// The parts of a path as this system reads it: its separators, its last
// component, its directory part, and a directory and a name joined.
// Nothing else in the program takes a path apart.
#pragma once

#include "code_page.h"

#include <string>

// The characters that end a directory part on this system.
extern const char PATH_SEPARATORS[];
// The separators two of which begin a network path ("//server/share").
extern const char NETWORK_PATH_SEPARATORS[];
// The separators whose code can also be the second byte of a double-byte
// character ('\' on Windows); after a lead byte, such a byte belongs to
// the character. Every other separator always ends a component.
extern const char SECOND_BYTE_SEPARATORS[];

// Whether `c` is one of the characters of `set` (never the terminator).
inline bool is_one_of(unsigned char c, const char* set)
{
    for (const char* s = set; *s != '\0'; ++s)
        if (c == static_cast<unsigned char>(*s))
            return true;
    return false;
}

inline bool is_path_separator(unsigned char c) { return is_one_of(c, PATH_SEPARATORS); }
inline bool is_network_separator(unsigned char c) { return is_one_of(c, NETWORK_PATH_SEPARATORS); }

// Whether `path` is a network path: two separators and a server's name;
// three separators or more are none.
inline bool is_network_path(const char* path)
{
    return is_network_separator(path[0]) && is_network_separator(path[1]) && !is_network_separator(path[2]);
}

// The last component of `path`: just after its last separator, or its
// start. The directory part before it is the one a search takes. In a
// double-byte code page, a lead byte and the byte after it are one
// character, unless that byte is a separator that is never a second byte.
inline const char* last_component(const char* path)
{
    const unsigned char* lead = lead_byte_table();
    const char* start = path;
    for (const char* p = path; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        auto next = static_cast<unsigned char>(p[1]);
        if (lead[c] != 0 && next != '\0' && (!is_path_separator(next) || is_one_of(next, SECOND_BYTE_SEPARATORS)))
            ++p;    // the second byte of a double-byte character
        else if (is_path_separator(c))
            start = p + 1;
    }
    return start;
}

inline char* last_component(char* path)
{
    return path + (last_component(static_cast<const char*>(path)) - path);
}

// Splits `name` into the directory it lies in ("." where it has no
// directory part) and its last component.
void split_file_name(const char* name, std::string* directory, std::string* base);

// `base` in `directory`, as a name to report: `base` alone in ".".
std::string join_file_name(const std::string& directory, const char* base);
