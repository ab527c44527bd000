// The temporary file on Windows: named from its creation, and shared with
// no other reader or writer, so that a run that finds it must wait until
// its holder lets it go. Deletion is shared, so that the holder can rename
// it while it holds it.
#include "temp_file.h"

#include "file_access.h"
#include "windows_calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool create(const char* name, HANDLE* created)
{
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    *created = h;
    return true;
}

// Creates the shared `name`, waiting for a live run that holds it and
// removing a leftover that nobody holds.
bool create_shared(const char* name, HANDLE* created)
{
    for (;;) {
        if (create(name, created))
            return true;
        if (errno != EEXIST)
            return false;
        HANDLE stale = open_entry_for_delete(name);
        if (stale == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (code == ERROR_SHARING_VIOLATION) {
                Sleep(10);      // still held by a live run: its turn first
                continue;
            }
            if (code == ERROR_FILE_NOT_FOUND)
                continue;       // gone meanwhile
            errno = errno_for(code);
            return false;
        }
        // Nobody holds it: a leftover, unless it is no plain file.
        bool plain = is_plain_file(stale);
        bool removed = plain && delete_on_close(stale);
        DWORD code = GetLastError();
        CloseHandle(stale);
        if (!plain) {
            errno = EEXIST;
            return false;
        }
        if (!removed) {
            errno = errno_for(code);
            return false;
        }
    }
}

// Creates a file of a unique name beside `path`, stored in `made`.
bool create_unique(const char* path, std::string* made, HANDLE* created)
{
    std::size_t directory = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i)
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
            directory = i + 1;
    unsigned long long seed = GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%06llx", (seed + attempt * 7919ULL) & 0xFFFFFF);
        made->assign(path, directory);
        made->append("$linend$.");
        made->append(suffix);
        if (create(made->c_str(), created))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

bool temp_file_create(const char* path, TempName kind, TempFile* temp)
{
    temp->kind = kind;
    HANDLE h = INVALID_HANDLE_VALUE;
    bool made = false;
    if (kind == TempName::Shared) {
        temp->name = path;
        made = create_shared(path, &h);
    } else {
        made = create_unique(path, &temp->name, &h);
    }
    if (!made)
        return false;
    temp->handle = reinterpret_cast<FileHandle>(h);
    temp->named = true;
    temp->status = FileStatus();
    if (file_make_private(temp->handle) && file_status(temp->handle, &temp->status))
        return true;
    temp_file_discard(*temp);
    return false;
}

bool temp_file_flush(TempFile& temp)
{
    return FlushFileBuffers(handle_of(temp.handle)) || failed();
}

void temp_file_flush_all(TempFile* const* temps, std::size_t count, int* errors)
{
    for (std::size_t i = 0; i < count; ++i)
        errors[i] = temp_file_flush(*temps[i]) ? 0 : errno;
}

bool temp_file_name(TempFile& temp, const char* target)
{
    (void)temp;     // named from the start, and renamed from there
    (void)target;
    return true;
}

bool temp_file_keep(TempFile& temp, const char* target, FileHandle* replaced)
{
    // A file still open, even for reading, is not replaced: it goes first.
    if (*replaced != INVALID_FILE_HANDLE)
        CloseHandle(handle_of(*replaced));
    *replaced = INVALID_FILE_HANDLE;
    // The temporary file is held open through the rename, which its
    // sharing allows.
    if (!MoveFileExA(temp.name.c_str(), target, MOVEFILE_REPLACE_EXISTING))
        return failed();
    temp.named = false;
    HANDLE h = handle_of(temp.handle);
    temp.handle = INVALID_FILE_HANDLE;
    CloseHandle(h);
    return true;
}

bool temp_file_discard(TempFile& temp)
{
    bool removed = true;
    if (temp.handle != INVALID_FILE_HANDLE) {
        if (temp.named && !delete_on_close(handle_of(temp.handle)))
            removed = failed();
        CloseHandle(handle_of(temp.handle));
    }
    temp.handle = INVALID_FILE_HANDLE;
    temp.named = false;
    return removed;
}
