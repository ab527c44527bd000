// The command-line front end: options, usage, wildcard file arguments.
#pragma once

#include "convert/rewrite.h"

#include <cstddef>

struct OptionRow {
    char option[3];
    ConversionMode mode;
};

// The seven options, in the order in which an argument is compared with them.
inline constexpr OptionRow OPTION_TABLE[] = {
    {"-u", ConversionMode::UnixToDos},
    {"-d", ConversionMode::DosToUnix},
    {"-c", ConversionMode::DeleteCr},
    {"-l", ConversionMode::DeleteLf},
    {"-m", ConversionMode::MacToUnix},
    {"-M", ConversionMode::MacToDos},
    {"-U", ConversionMode::UnixToMac},
};

// Exit statuses of a run.
inline constexpr int EXIT_ALL_CONVERTED = 0;
inline constexpr int EXIT_USAGE = 1;
inline constexpr int EXIT_FILE_FAILED = 2;

// Writes the usage text to the error stream and ends the process with status 1.
[[noreturn]] void print_usage();

// Writes the one message of a run that memory ran short for, and ends the
// process with status 255.
[[noreturn]] void exit_out_of_memory();

// The mode of the option `argument`; the usage text if it is none.
ConversionMode parse_option(const char* argument);

// The characters that make an argument a pattern.
inline constexpr char WILDCARD_CHARS[] = "?*";

// Whether an argument after the program's name holds a wildcard, and the
// start-up did not exempt it: one that expand_wildcards replaces.
bool has_patterns(int argc, char** argv);

// Replaces arguments holding wildcards by the names that match them.
// Returns false where the directory read of a pattern failed on the way,
// after one report line for each. The names read before the failure are in
// the vector.
bool expand_wildcards(int& argc, char**& argv);

// What is known of a drive's file system within one expansion.
enum class DriveNameCase : unsigned char {
    NotQueried,   // not asked yet, or the question failed
    FoldToLower,  // served by "FAT" or "CDFS"
    Preserve,     // served by any other file system
};

// The lower-case form of every byte in the user's character set.
extern unsigned char LOWER_CASE_MAP[256];

// Builds LOWER_CASE_MAP from the code page's upper-case table.
void build_lower_case_map();

// What the file system of the directory in the first `directory_length`
// bytes of `path` does with the letter case of names. FoldToLower on "FAT"
// and "CDFS", which look names up without regard to case (mostly: see
// fold_found_names). Preserve elsewhere and on network paths. NotQueried
// when it cannot be told.
DriveNameCase directory_name_case(const char* path, std::size_t directory_length);

// Puts the `count` names one pattern found into lower case, where their
// file system is "FAT" or "CDFS" and the lower-case name leads to the entry
// found. Each path is the pattern's directory part (`directory_length`
// bytes, never changed) and a name. A name stays as found where its
// lower-case form is another name found. All stay as found where the first
// name that changes finds no entry in lower case (a CD with Rock Ridge
// names), or where that cannot be told.
void fold_found_names(char** paths, int count, std::size_t directory_length);

// Forgets what is known of the drives' file systems.
void reset_drive_case_cache();

// The whole run over the argument vector; returns the exit status.
int linend_main(int argc, char** argv);
