// Directory search by a wildcard pattern, one entry at a time.
#pragma once

#include <cstddef>

// The characters that end a directory part on this system.
extern const char PATH_SEPARATORS[];
// The separators two of which begin a network path ("//server/share").
extern const char NETWORK_PATH_SEPARATORS[];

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

// Owned by the caller, reused for every search and every entry.
struct SearchRecord {
    unsigned char platform[30];  // the search's own state
    char name[257];              // the found entry's name alone, NUL-terminated
};
static_assert(sizeof(SearchRecord) == 287);

// Entries with this attribute (directories) are found beside ordinary files.
inline constexpr unsigned SEARCH_DIRECTORIES = 0x10;

// Starts a search for the entries matching `pattern`; 0 when `record`
// holds the first one. Any other result delivers nothing.
int dir_search_first(const char* pattern, unsigned attributes, SearchRecord* record);

// 0 when `record` holds the next entry; any other result ends the search
// and releases what it held.
int dir_search_next(SearchRecord* record);

#ifndef _WIN32
// Whether `name` matches `pattern`: '?' stands for any one byte, '*' for
// any run of bytes. The search matches by it where the system has no
// search by pattern of its own.
bool pattern_matches(const char* pattern, const char* name);
#endif
