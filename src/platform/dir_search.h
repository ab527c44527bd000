// Directory search by a wildcard pattern, one entry at a time, and the
// parts of the paths it is given.
#pragma once

#include "code_page.h"

#include <cstddef>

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

// The last component of `path`: just after its last separator, or its
// start. The directory part before it is the one the search takes, also
// in a double-byte code page: a lead byte and the byte after it are one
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

// Owned by the caller, reused for every search and every entry.
struct SearchRecord {
    unsigned char platform[30];  // the search's own state
    char name[257];              // the found entry's name alone, NUL-terminated
};
static_assert(sizeof(SearchRecord) == 287);

// Entries with this attribute (directories) are found beside ordinary files.
inline constexpr unsigned SEARCH_DIRECTORIES = 0x10;

// How the letters of a pattern match those of a name.
enum class LetterCase : unsigned char {
    Exact,  // as the system compares names of its own
    Any,    // without regard to case, as FAT and CD file systems look names up
};

// What a step of a search gave.
enum class SearchStep : unsigned char {
    Entry,        // the record holds the next entry
    End,          // there is none: the search is over, or never started
    Failed,       // the directory could not be read on; last_error() says why
    OutOfMemory,  // the search could not hold what it read
};

// Starts a search for the entries matching `pattern`. Entry: the record
// holds the first one. End: nothing is delivered and the search never
// started (nothing matches, no such directory, an invalid name). Failed
// and OutOfMemory: the search started, but could not go on. Only Entry
// leaves a search under way.
SearchStep dir_search_first(const char* pattern, unsigned attributes, LetterCase letter_case,
                            SearchRecord* record);

// The next entry of a search under way. Any step but Entry ends the search
// and releases what it held.
SearchStep dir_search_next(SearchRecord* record);
