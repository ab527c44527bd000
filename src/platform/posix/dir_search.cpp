// Directory search on POSIX systems.
//
// The pattern's directory part, up to its last '/', is taken literally; a
// wildcard in it fails the search. Its last component is matched byte for
// byte: '*' matches any run of bytes, '?' exactly one, every other byte
// itself, with letter case unless the caller asks otherwise. A name
// beginning with '.' is hidden unless the pattern's last component begins
// with '.' too. Only "." and "..", which every directory holds, are
// matched like any other name, as a system with hidden attributes finds
// them. The directory is read whole when the search starts. The entries
// are then delivered in byte order of their names, so that a run is
// reproducible. A read that failed on the way ends the search after the
// names read before it.
#include "platform/dir_search.h"

#include "platform/code_page.h"
#include "platform/file_ops.h"
#include "calls.h"
#include "platform/path.h"
#include "pattern_match.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct SearchState {
    std::vector<std::string> names;     // sorted
    std::size_t next = 0;
    Error error;        // why the directory read ended early; 0: it did not
};

SearchState* state_of(const SearchRecord* record)
{
    SearchState* state;
    std::memcpy(&state, record->platform, sizeof state);
    return state;
}

void set_state(SearchRecord* record, SearchState* state)
{
    std::memcpy(record->platform, &state, sizeof state);
}

bool is_dot_or_dot_dot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// `text` with its single-byte characters in upper case, 'a' to 'z' always
// as 'A' to 'Z'; the bytes of a double-byte character stay as they are.
std::string upper_case(const char* text)
{
    const unsigned char* upper = upper_case_table();
    const unsigned char* lead = lead_byte_table();
    std::string folded(text);
    for (std::size_t i = 0; i < folded.size(); ++i) {
        auto c = static_cast<unsigned char>(folded[i]);
        if (lead[c] != 0 && i + 1 < folded.size())
            ++i;
        else
            folded[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : upper[c]);
    }
    return folded;
}

// Opens the directory `path` for reading its names, by the same walk as
// the directory of a file given by name: through no symbolic link of
// another user's. End where it cannot be.
SearchStep open_listing(const std::string& path, DIR** dir)
{
    Directory held;
    Error error = directory_open(path, &held);
    int fd = -1;
    if (error.ok()) {
        // Held for reading where it may be read, else for look-ups alone.
        // Then it is opened again through it, which tells whether it may.
        int held_fd = fd_of(held.handle);
        int flags = fcntl(held_fd, F_GETFL);
#ifdef O_PATH
        bool lookups_only = flags < 0 || (flags & O_PATH) != 0;
#else
        bool lookups_only = flags < 0;
#endif
        fd = lookups_only ? retry_on_eintr([&] { return openat(held_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); })
                          : fcntl(held_fd, F_DUPFD_CLOEXEC, 0);
        error = error_of_call(fd);
        directory_close(held);
    }
    if (error.ok()) {
        *dir = fdopendir(fd);
        if (*dir != nullptr)
            return SearchStep::Entry;
        error = system_error();
        close(fd);
    }
    return error.number == ENOMEM ? SearchStep::OutOfMemory : SearchStep::End;
}

// Reads the names of `directory` that match `last` into `state`, sorted.
// End: the directory cannot be opened. A read that fails after it was
// opened keeps the names read before, with the error in `state`.
SearchStep read_matches(const std::string& directory, const char* last, LetterCase letter_case,
                        SearchState* state)
{
    DIR* dir = nullptr;
    if (SearchStep opened = open_listing(directory, &dir); opened != SearchStep::Entry)
        return opened;
    std::unique_ptr<DIR, int (*)(DIR*)> open_dir(dir, closedir);
    bool show_hidden = last[0] == '.';
    std::string folded_last = letter_case == LetterCase::Any ? upper_case(last) : std::string();
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            // errno was cleared before: it is set only where the read failed.
            state->error = system_error();
            if (state->error.number == ENOMEM)
                return SearchStep::OutOfMemory;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && !show_hidden && !is_dot_or_dot_dot(name))
            continue;
        if (std::strlen(name) >= sizeof(SearchRecord::name))
            continue;
        bool matches = letter_case == LetterCase::Any ? pattern_matches(folded_last.c_str(), upper_case(name).c_str())
                                                      : pattern_matches(last, name);
        if (matches)
            state->names.push_back(name);
    }
    if (closedir(open_dir.release()) != 0 && state->error.ok())
        state->error = system_error();
    std::sort(state->names.begin(), state->names.end());
    return SearchStep::Entry;
}

} // namespace

bool pattern_matches(const char* pattern, const char* name)
{
    const char* star = nullptr;     // the last '*' seen in the pattern
    const char* resume = nullptr;   // where the name goes on after it
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern != '\0' && (*pattern == '?' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

SearchStep dir_search_first(const char* pattern, unsigned attributes, LetterCase letter_case,
                            SearchRecord* record, Error* failure)
{
    (void)attributes;   // no hidden or system attribute here; directories are always found
    set_state(record, nullptr);
    const char* last = last_component(pattern);
    try {
        std::string directory = last == pattern ? "." : std::string(pattern, last);
        if (directory.find_first_of("?*") != std::string::npos)
            return SearchStep::End;
        auto state = std::make_unique<SearchState>();
        SearchStep read = read_matches(directory, last, letter_case, state.get());
        if (read != SearchStep::Entry)
            return read;
        if (state->names.empty() && state->error.ok())
            return SearchStep::End;     // nothing matches
        set_state(record, state.release());
    } catch (const std::bad_alloc&) {
        return SearchStep::OutOfMemory;
    }
    return dir_search_next(record, failure);
}

SearchStep dir_search_next(SearchRecord* record, Error* failure)
{
    SearchState* state = state_of(record);
    if (state == nullptr)
        return SearchStep::End;
    if (state->next < state->names.size()) {
        const std::string& name = state->names[state->next++];
        std::memcpy(record->name, name.c_str(), name.size() + 1);
        return SearchStep::Entry;
    }
    Error error = state->error;
    delete state;
    set_state(record, nullptr);
    if (error.ok())
        return SearchStep::End;
    *failure = error;
    return SearchStep::Failed;
}
