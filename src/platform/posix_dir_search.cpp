// Directory search on POSIX systems.
//
// The pattern's directory part, before the last '/', is taken literally; a
// wildcard in it fails the search. Its last component is matched byte for
// byte and with case: '*' matches any run of bytes, '?' exactly one, every
// other byte itself. A name beginning with '.' is hidden unless the
// pattern's last component begins with '.' too. Entries are delivered in
// byte order of their names, so that a run is reproducible.
#include "dir_search.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

const char PATH_SEPARATORS[] = "/";
const char NETWORK_PATH_SEPARATORS[] = "/";

namespace {

struct SearchState {
    std::vector<std::string> names;
    std::size_t next = 0;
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

bool deliver(SearchRecord* record, SearchState* state)
{
    if (state->next >= state->names.size())
        return false;
    const std::string& name = state->names[state->next++];
    std::memcpy(record->name, name.c_str(), name.size() + 1);
    return true;
}

// The matching names of the directory, sorted; false if it cannot be read.
bool read_matches(const std::string& directory, const char* last, std::vector<std::string>* names)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (dir == nullptr)
        return false;
    bool show_hidden = last[0] == '.';
    while (struct dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if ((name[0] != '.' || show_hidden) && std::strlen(name) < sizeof(SearchRecord::name)
            && pattern_matches(last, name))
            names->push_back(name);
    }
    std::sort(names->begin(), names->end());
    return true;
}


int dir_search_first(const char* pattern, unsigned attributes, SearchRecord* record)
{
    (void)attributes;   // no hidden or system attribute here; directories are always found
    set_state(record, nullptr);
    const char* slash = std::strrchr(pattern, '/');
    std::string directory = slash == nullptr ? "." : slash == pattern ? "/" : std::string(pattern, slash);
    if (directory.find_first_of("?*") != std::string::npos)
        return 1;
    const char* last = slash == nullptr ? pattern : slash + 1;
    try {
        auto state = std::make_unique<SearchState>();
        if (!read_matches(directory, last, &state->names) || !deliver(record, state.get()))
            return 1;
        set_state(record, state.release());
        return 0;
    } catch (const std::bad_alloc&) {
        return 1;     // a search that cannot be held is one that found nothing
    }
}

int dir_search_next(SearchRecord* record)
{
    SearchState* state = state_of(record);
    if (state == nullptr)
        return 1;
    if (deliver(record, state))
        return 0;
    delete state;
    set_state(record, nullptr);
    return 1;
}
