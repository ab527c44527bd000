// Directory search by a wildcard pattern, one entry at a time.
#pragma once

#include "error.h"

#include <cstddef>

// The bytes of the longest name of an entry, and its NUL: 255 UTF-16 units
// of Windows, in UTF-8 (at most 3 bytes for each); POSIX names have 255
// bytes at most.
inline constexpr std::size_t SEARCH_NAME_SIZE = 255 * 3 + 1;

// Owned by the caller, reused for every search and every entry.
struct SearchRecord {
    unsigned char platform[30];     // the search's own state
    char name[SEARCH_NAME_SIZE];    // the found entry's name alone, NUL-terminated
};
static_assert(sizeof(SearchRecord) == 30 + SEARCH_NAME_SIZE);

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
    Failed,       // the directory could not be read on: `*failure` says why
    OutOfMemory,  // the search could not hold what it read
};

// Starts a search for the entries matching `pattern`. Entry: the record
// holds the first one. End: nothing is delivered and the search never
// started (nothing matches, no such directory, an invalid name). Failed
// (with its error in `*failure`) and OutOfMemory: the search started, but
// could not go on. Only Entry leaves a search under way.
SearchStep dir_search_first(const char* pattern, unsigned attributes, LetterCase letter_case,
                            SearchRecord* record, Error* failure);

// The next entry of a search under way. Any step but Entry ends the search
// and releases what it held; Failed gives its error in `*failure`.
SearchStep dir_search_next(SearchRecord* record, Error* failure);
