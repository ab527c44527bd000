// Wildcard file arguments. Each argument holding '?' or '*' that the
// start-up did not exempt is replaced, at its place, by the names of the
// directory entries that match it, "." and ".." left out. A pattern whose
// search delivers no entry stays as typed; one that matched only "." and
// ".." is gone. A directory read that fails on the way keeps the names
// read before it, and is reported once the expansion is done. Running out
// of memory ends the process. The caller's vector is replaced only once
// the new one is whole.
#include "cli.h"

#include "platform/console.h"
#include "platform/dir_search.h"
#include "platform/error.h"
#include "platform/report.h"
#include "platform/memory.h"
#include "platform/path.h"
#include "platform/startup.h"
#include "platform/temp_file.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr int ARGV_GROWTH_STEP = 20;

// The vector being built. Its storage is never released: it becomes the
// program's argument vector.
struct NewVector {
    char** entries = nullptr;
    int count = 0;
    int capacity = 0;
};

// A pattern whose directory read failed on the way, and why.
struct FailedRead {
    const char* pattern;
    Error error;
};

void append(NewVector& v, char* entry)
{
    if (v.count == v.capacity) {
        int capacity = v.capacity + ARGV_GROWTH_STEP;
        void* grown = memory_resize(v.entries, capacity * sizeof(char*));
        if (grown == nullptr)
            exit_out_of_memory();
        v.entries = static_cast<char**>(grown);
        v.capacity = capacity;
    }
    v.entries[v.count++] = entry;
}

bool is_candidate(int index, const char* argument)
{
    return index >= 1 && argument != nullptr && (arg_flags(argument) & ARG_FLAGS_NO_EXPAND) == 0
        && std::strpbrk(argument, WILDCARD_CHARS) != nullptr;
}

// A generated string in a block of its own: the flag byte, the directory
// part of `pattern` (`directory_length` bytes), `name`. Returns the path,
// one byte into the block.
char* generate_name(const char* pattern, std::size_t directory_length, const char* name)
{
    std::size_t name_length = std::strlen(name);
    auto block = static_cast<char*>(memory_allocate(1 + directory_length + name_length + 1));
    if (block == nullptr)
        exit_out_of_memory();
    block[0] = static_cast<char>(ARG_FLAGS_GENERATED);
    std::memcpy(block + 1, pattern, directory_length);
    std::memcpy(block + 1 + directory_length, name, name_length + 1);
    return block + 1;
}

// Appends the matches of `pattern`; false if its search never started.
// A read that fails on the way goes to `failed`.
bool append_matches(NewVector& v, char* pattern, SearchRecord& record, std::vector<FailedRead>& failed)
{
    // Everything before the name start (drive, directories, separators, as
    // typed) is the directory part, the one the search reads, and is never
    // changed.
    std::size_t directory_length = last_component(pattern) - pattern;
    LetterCase letter_case = directory_name_case(pattern, directory_length) == DriveNameCase::FoldToLower
        ? LetterCase::Any
        : LetterCase::Exact;
    // A search that fails at its very start, before it delivered any
    // entry, found nothing: the pattern stays as typed.
    Error failure;
    SearchStep step = dir_search_first(pattern, SEARCH_DIRECTORIES, letter_case, &record, &failure);
    if (step == SearchStep::End || step == SearchStep::Failed)
        return false;
    int first = v.count;
    // The shared name of the temporary file is the program's own: a
    // killed run's leftover, or a live run's file, never one the user
    // gave. It is left out as "." and ".." are.
    bool any_case = letter_case == LetterCase::Any;
    for (; step == SearchStep::Entry; step = dir_search_next(&record, &failure)) {
        const char* name = record.name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && !is_temp_file_entry(name, any_case))
            append(v, generate_name(pattern, directory_length, name));
    }
    if (step == SearchStep::OutOfMemory)
        exit_out_of_memory();
    if (step == SearchStep::Failed)
        failed.push_back({pattern, failure});
    if (v.count > first)
        fold_found_names(v.entries + first, v.count - first, directory_length);
    return true;
}

bool expand(int& argc, char**& argv)
{
    reset_drive_case_cache();
    if (!has_patterns(argc, argv))
        return true;

    NewVector v;
    SearchRecord record;
    std::vector<FailedRead> failed;
    for (int i = 0; i < argc; ++i)
        if (!is_candidate(i, argv[i]) || !append_matches(v, argv[i], record, failed))
            append(v, argv[i]);
    append(v, nullptr);     // the terminator, which the count leaves out
    argc = v.count - 1;
    argv = v.entries;
    reset_drive_case_cache();
    for (const FailedRead& f : failed)
        report_file_error(f.pattern, f.error);
    return failed.empty();
}

} // namespace

bool has_patterns(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (is_candidate(i, argv[i]))
            return true;
    return false;
}

void exit_out_of_memory()
{
    static const char message[] = "Out of memory while expanding wildcards\n";
    write_error_stream(message, sizeof message - 1);
    exit_process(255);
}

bool expand_wildcards(int& argc, char**& argv)
{
    // The standard containers of the search and of the drive queries report
    // exhaustion by an exception.
    bool all = true;
    Error error = unless_out_of_memory([&] {
        all = expand(argc, argv);
        return Error();
    });
    if (error.failed())
        exit_out_of_memory();
    return all;
}
