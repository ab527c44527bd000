// Directory search on Windows: the system's own search, in the order the
// system delivers, with letter case as the system compares names. Entries
// with the hidden or the system attribute are not delivered. Directories
// are delivered only where the attribute mask asks for them.
#include "platform/dir_search.h"

#include "calls.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>
#include <windows.h>

namespace {

HANDLE search_of(const SearchRecord* record)
{
    HANDLE h;
    std::memcpy(&h, record->platform, sizeof h);
    return h;
}

void set_search(SearchRecord* record, HANDLE h)
{
    std::memcpy(record->platform, &h, sizeof h);
}

unsigned attributes_of(const SearchRecord* record)
{
    unsigned mask;
    std::memcpy(&mask, record->platform + sizeof(HANDLE), sizeof mask);
    return mask;
}

bool deliverable(const WIN32_FIND_DATAW& data, unsigned attributes)
{
    DWORD a = data.dwFileAttributes;
    if ((a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0)
        return false;
    return (a & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & SEARCH_DIRECTORIES) != 0;
}

bool is_out_of_memory(DWORD code)
{
    return code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY;
}

// The error number of a directory read that failed on the way.
int read_error(DWORD code)
{
    switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    default:
        return EIO;     // a device or a network that failed
    }
}

// Ends the search; `step` is what ended it, with the system's `code`.
SearchStep end_search(SearchRecord* record, HANDLE h, SearchStep step, DWORD code, Error* failure)
{
    bool closed = FindClose(h) != 0;
    DWORD close_code = closed ? 0 : GetLastError();
    set_search(record, INVALID_HANDLE_VALUE);
    if (step == SearchStep::Failed)
        *failure = Error(read_error(code));
    else if (step == SearchStep::End && !closed) {
        *failure = Error(read_error(close_code));
        return SearchStep::Failed;
    }
    return step;
}

// Moves on from the entry in `data` to the first one to deliver.
SearchStep deliver(SearchRecord* record, HANDLE h, WIN32_FIND_DATAW& data, bool have_entry, Error* failure)
{
    unsigned attributes = attributes_of(record);
    std::string name;
    for (;;) {
        if (!have_entry && !FindNextFileW(h, &data)) {
            DWORD code = GetLastError();
            SearchStep step = code == ERROR_NO_MORE_FILES ? SearchStep::End
                : is_out_of_memory(code)                  ? SearchStep::OutOfMemory
                                                          : SearchStep::Failed;
            return end_search(record, h, step, code, failure);
        }
        have_entry = false;
        if (!deliverable(data, attributes))
            continue;
        // Every name the system holds fits the record; a longer one is
        // passed over.
        if (narrow(data.cFileName, std::wcslen(data.cFileName), &name).failed())
            return end_search(record, h, SearchStep::OutOfMemory, ERROR_NOT_ENOUGH_MEMORY, failure);
        if (name.size() < sizeof record->name) {
            std::memcpy(record->name, name.c_str(), name.size() + 1);
            return SearchStep::Entry;
        }
    }
}

} // namespace

SearchStep dir_search_first(const char* pattern, unsigned attributes, LetterCase letter_case,
                            SearchRecord* record, Error* failure)
{
    (void)letter_case;  // the system compares names without regard to case on every drive
    std::memcpy(record->platform + sizeof(HANDLE), &attributes, sizeof attributes);
    set_search(record, INVALID_HANDLE_VALUE);
    std::wstring wide;
    if (Error error = widen_path(pattern, &wide); error.failed())
        return error.number == ENOMEM ? SearchStep::OutOfMemory : SearchStep::End;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(wide.c_str(), &data);
    set_search(record, h);
    if (h == INVALID_HANDLE_VALUE)
        return is_out_of_memory(GetLastError()) ? SearchStep::OutOfMemory : SearchStep::End;
    return deliver(record, h, data, true, failure);
}

SearchStep dir_search_next(SearchRecord* record, Error* failure)
{
    HANDLE h = search_of(record);
    if (h == INVALID_HANDLE_VALUE)
        return SearchStep::End;
    WIN32_FIND_DATAW data;
    return deliver(record, h, data, false, failure);
}
