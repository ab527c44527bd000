// Directory search on Windows: the system's own search, in the order the
// system delivers; entries with the hidden or the system attribute are not
// delivered, directories only where the attribute mask asks for them.
#include "dir_search.h"

#include <cstring>
#include <windows.h>

const char PATH_SEPARATORS[] = "/\\:";
const char NETWORK_PATH_SEPARATORS[] = "/\\";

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

bool deliverable(const WIN32_FIND_DATAA& data, unsigned attributes)
{
    DWORD a = data.dwFileAttributes;
    if ((a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0)
        return false;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & SEARCH_DIRECTORIES) == 0)
        return false;
    return std::strlen(data.cFileName) < sizeof(SearchRecord::name);
}

// Moves on from the entry in `data` to the first one to deliver.
int deliver(SearchRecord* record, HANDLE h, WIN32_FIND_DATAA& data, bool have_entry)
{
    unsigned attributes = attributes_of(record);
    for (;;) {
        if (!have_entry && !FindNextFileA(h, &data)) {
            FindClose(h);
            set_search(record, INVALID_HANDLE_VALUE);
            return 1;
        }
        have_entry = false;
        if (deliverable(data, attributes)) {
            std::strcpy(record->name, data.cFileName);
            return 0;
        }
    }
}

} // namespace

int dir_search_first(const char* pattern, unsigned attributes, SearchRecord* record)
{
    std::memcpy(record->platform + sizeof(HANDLE), &attributes, sizeof attributes);
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(pattern, &data);
    set_search(record, h);
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    return deliver(record, h, data, true);
}

int dir_search_next(SearchRecord* record)
{
    HANDLE h = search_of(record);
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    WIN32_FIND_DATAA data;
    return deliver(record, h, data, false);
}
