// The temporary file on Windows.
//
// Windows makes no file without a name. The file is created under the
// shared name of its directory from the start, private to the user, and
// shared with no other opener. So a run that finds the name taken must
// wait until its holder lets it go, and nobody can open, rename or remove
// it meanwhile. It is renamed through its own handle, relative to the
// directory held open, over the file it replaces: nothing but this very
// file can take that file's place.
//
// A run that finds the name held waits for its holder as waiting.h has
// it: as long as the holder's file moves on, and for a while after, never
// without end. A leftover that nobody holds is removed; anything under the
// name that is no plain file with this one name is refused.
#include "platform/temp_file.h"

#include "platform/error.h"
#include "platform/file_access.h"
#include "platform/path.h"
#include "platform/waiting.h"
#include "calls.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <windows.h>
#include <winternl.h>

namespace {

// The calls below the Windows API that rename and ask by handle.
constexpr NTSTATUS STATUS_DELETE_PENDING_CODE = static_cast<NTSTATUS>(0xC0000056L);
constexpr int FILE_RENAME_INFORMATION_CLASS = 10;

struct RenameInformation {
    BOOLEAN replace_if_exists;
    HANDLE root_directory;
    ULONG file_name_length;
    WCHAR file_name[1];
};

using SetInformationFile = NTSTATUS(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
using StatusToError = ULONG(NTAPI*)(NTSTATUS);
using LastStatus = NTSTATUS(NTAPI*)();

struct SystemCalls {
    SetInformationFile set_information = nullptr;
    StatusToError error_of = nullptr;
    LastStatus last_status = nullptr;
};

template <typename Call>
Call system_call(HMODULE module, const char* name)
{
    FARPROC found = module != nullptr ? GetProcAddress(module, name) : nullptr;
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(found));
}

// Looked up once, before any call whose outcome they tell: the look-up
// has an outcome of its own.
const SystemCalls& system_calls()
{
    static const SystemCalls calls = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        SystemCalls found;
        found.set_information = system_call<SetInformationFile>(ntdll, "NtSetInformationFile");
        found.error_of = system_call<StatusToError>(ntdll, "RtlNtStatusToDosError");
        found.last_status = system_call<LastStatus>(ntdll, "RtlGetLastNtStatus");
        return found;
    }();
    return calls;
}

// Whether the last call failed on an entry that is marked for deletion and
// goes when its last handle closes.
bool delete_pending()
{
    const SystemCalls& calls = system_calls();
    return calls.last_status != nullptr && calls.last_status() == STATUS_DELETE_PENDING_CODE;
}

// Renames the open file `h` to `name` in the directory `root`, over an
// entry of that name.
Error rename_into(HANDLE h, HANDLE root, const std::wstring& name)
{
    const SystemCalls& calls = system_calls();
    if (calls.set_information == nullptr || calls.error_of == nullptr)
        return Error(ENOSYS);
    std::size_t name_bytes = name.size() * sizeof(WCHAR);
    std::vector<unsigned char> buffer;
    if (Error grown = unless_out_of_memory([&] {
            buffer.resize(offsetof(RenameInformation, file_name) + name_bytes + sizeof(WCHAR));
            return Error();
        });
        grown.failed())
        return grown;
    auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
    info->replace_if_exists = TRUE;
    info->root_directory = root;
    info->file_name_length = static_cast<ULONG>(name_bytes);
    std::memcpy(info->file_name, name.data(), name_bytes);
    IO_STATUS_BLOCK io{};
    NTSTATUS status
        = calls.set_information(h, &io, info, static_cast<ULONG>(buffer.size()), FILE_RENAME_INFORMATION_CLASS);
    if (status >= 0)
        return Error();
    return system_error(calls.error_of(status));
}

// The entry `path` itself, never followed, opened to read its attributes
// whoever holds it.
HANDLE open_entry_for_attributes(const std::wstring& path)
{
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The status of the entry `path` itself, whoever holds it; false where it
// cannot be seen.
bool entry_status(const std::wstring& path, FileStatus* status)
{
    HANDLE h = open_entry_for_attributes(path);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool seen = file_status(reinterpret_cast<FileHandle>(h), status).ok();
    (void)CloseHandle(h);
    return seen;
}

// Whether the open entry could be a run's temporary file: a plain file
// with this one name. Its status where it is, in `status`.
bool is_temp_file(HANDLE h, FileStatus* status)
{
    return is_plain_file(h) && file_status(reinterpret_cast<FileHandle>(h), status).ok() && status->links == 1;
}

// What became of the entry under the shared name that a creation found.
enum class Found : unsigned char {
    Gone,       // removed, by this run or its holder: the name is tried again
    Held,       // another run holds it
    Refused,    // it stays, for the error given with it
};

// What an open of the entry under the shared name that failed with the
// system's `code` says of it; why it stays, in `*why`.
Found found_by_failed_open(DWORD code, Error* why)
{
    if (code == ERROR_FILE_NOT_FOUND)
        return Found::Gone;
    if (code == ERROR_SHARING_VIOLATION || (code == ERROR_ACCESS_DENIED && delete_pending()))
        return Found::Held;     // or on its way out
    *why = system_error(code);
    return Found::Refused;
}

// The entry under the shared name `path`, looked at: a leftover that
// nobody holds is removed; one that somebody holds is seen as `status`.
// Why it stays, where it does, in `*why`.
Found look_at(const std::wstring& path, FileStatus* status, bool* seen, Error* why)
{
    *seen = false;
    HANDLE look = open_entry_for_attributes(path);
    if (look == INVALID_HANDLE_VALUE)
        return found_by_failed_open(GetLastError(), why);
    bool temp = is_temp_file(look, status);
    (void)CloseHandle(look);
    if (!temp) {
        *why = Error(EEXIST);   // a directory, a link, a device, a file of other names
        return Found::Refused;
    }
    *seen = true;
    // Opened for deletion with no sharing, it is held by nobody else.
    HANDLE stale = open_entry_for_delete(path);
    if (stale == INVALID_HANDLE_VALUE)
        return found_by_failed_open(GetLastError(), why);
    // Still the file looked at, or another leftover of the same kind.
    FileStatus now;
    bool temp_still = is_temp_file(stale, &now);
    Error removed = temp_still ? delete_on_close(stale) : Error(EEXIST);
    (void)CloseHandle(stale);
    if (removed.ok())
        return Found::Gone;
    *why = removed;
    return Found::Refused;
}

// Creates the shared name `path` for this run alone, after any run that
// holds it, with a leftover removed. Every run holds the name while it
// converts a file: it is waited for as long as its file moves on, and for
// a while after.
Error create_after_holder(const std::wstring& path, HANDLE* created)
{
    (void)system_calls();     // before the first outcome it is to tell
    HolderWait wait = start_wait(STILL_WAIT);
    FileStatus last;
    bool seen_before = false;
    for (;;) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *created = h;
            return Error();
        }
        DWORD code = GetLastError();
        FileStatus now;
        bool seen = false;
        Found found = Found::Held;
        Error why;
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
            found = look_at(path, &now, &seen, &why);
        else if (code != ERROR_ACCESS_DENIED || !delete_pending())
            return system_error(code);
        if (found == Found::Refused)
            return why;
        if (found != Found::Held)
            continue;
        bool moved = seen && seen_before && !unchanged_file(last, now);
        if (seen) {
            last = now;
            seen_before = true;
        }
        if (!keep_waiting(wait, moved))
            return Error(EBUSY);
    }
}

// Why the entry `path` could not be replaced, where the system said only
// that access was denied: EBUSY where it is open (the system replaces no
// file that is), else EACCES (read-only, or not this user's to replace).
int replace_error(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return EACCES;
    HANDLE h = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? EBUSY : EACCES;
    (void)CloseHandle(h);
    return EBUSY;
}

// Renames the open file `h` to `name` in the directory `root`, over the
// entry `path` there, as it was read (`read`) while it was held. Another
// handle of that file, opened just now, keeps it from being replaced. It
// is a run's that is about to find it taken, or this run's on its way to
// find that the file was named twice. The rename is tried again for a
// while, as long as the file stays as it was read.
Error replace_after_openers(HANDLE h, HANDLE root, const std::wstring& name, const std::wstring& path,
                            const FileStatus& read)
{
    HolderWait wait = start_wait(OPEN_WAIT);
    for (;;) {
        Error error = rename_into(h, root, name);
        if (error.number != EACCES)
            return error;
        error = Error(replace_error(path));
        FileStatus now;
        if (error.number != EBUSY || !entry_status(path, &now) || !unchanged_file(read, now)
            || !keep_waiting(wait, false))
            return error;
    }
}

} // namespace

Error name_to_keep(const std::wstring& path, std::wstring* name)
{
    if (name->find_first_of(L"*?") != std::wstring::npos)
        return Error(EINVAL);   // no entry has such a name: a pattern
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED)
            return Error();
        return code == ERROR_FILE_NOT_FOUND ? Error(EBUSY) : system_error(code);
    }
    (void)FindClose(search);
    if (CompareStringOrdinal(name->c_str(), -1, data.cFileName, -1, TRUE) == CSTR_EQUAL)
        return Error();
    return unless_out_of_memory([&] {
        name->assign(data.cFileName);
        return Error();
    });
}

bool may_be_temp_file_name(const char* base)
{
    // The system drops the dots and spaces that end a name.
    std::size_t length = std::strlen(base);
    while (length > 0 && (base[length - 1] == '.' || base[length - 1] == ' '))
        --length;
    return temp_file_name_in_any_case(base, length);
}

bool is_temp_file_name(const Directory& directory, const char* base)
{
    (void)directory;    // names are looked up without regard to case
    return may_be_temp_file_name(base);
}

bool is_temp_file_entry(const char* name, bool any_case)
{
    (void)any_case;     // names are looked up without regard to case
    return may_be_temp_file_name(name);
}

Error temp_file_create(Directory& directory, TempFile* temp)
{
    // No file is made without a name here (makes_unnamed_files is never
    // set): every one is made under the shared name.
    temp->directory = &directory;
    temp->named = false;
    std::wstring path;
    Error error
        = unless_out_of_memory([&] { return widen_path(join_file_name(directory.path, TEMP_FILE_NAME), &path); });
    HANDLE h = INVALID_HANDLE_VALUE;
    if (error.ok())
        error = create_after_holder(path, &h);
    if (error.failed())
        return error;
    temp->handle = reinterpret_cast<FileHandle>(h);
    temp->named = true;
    temp->status = FileStatus();
    error = file_make_private(temp->handle);
    if (error.ok())
        error = file_status(temp->handle, &temp->status);
    if (error.failed())
        (void)temp_file_discard(*temp);
    return error;
}

Error temp_file_flush(TempFile& temp)
{
    return error_of_call(FlushFileBuffers(handle_of(temp.handle)));
}

Error temp_file_name(TempFile& temp, const FileStatus* held)
{
    // Every file is made under the name, which it keeps until its rename:
    // none is left to name, and so there is no entry `held` to make way
    // for. (Nor could there be: while this run held that file as its
    // input, no other could be made under the name.)
    (void)held;
    return temp.named ? Error() : Error(EINVAL);
}

Error temp_file_keep(TempFile& temp, const char* base, const FileStatus& read, FileHandle replaced, Error* left)
{
    *left = Error();
    if (may_be_temp_file_name(base))
        return Error(EEXIST);   // the one entry no file of this name replaces
    if (replaced != INVALID_FILE_HANDLE)
        return Error(EBUSY);    // held open, it would hold off its own replacement
    std::wstring name;
    std::wstring path;
    Error error = unless_out_of_memory([&] {
        Error widened = widen(base, &name);
        return widened.failed() ? widened : widen_path(join_file_name(temp.directory->path, base), &path);
    });
    if (error.failed())
        return error;
    HANDLE h = handle_of(temp.handle);
    // The name as passed, in its letter case; the long name where it was
    // passed as the short one.
    if (Error kept = name_to_keep(path, &name); kept.failed())
        return kept;
    if (Error replaced_now = replace_after_openers(h, handle_of(temp.directory->handle), name, path, read);
        replaced_now.failed())
        return replaced_now;
    temp.named = false;
    // In place: nothing that closing its handle could report undoes that.
    temp.handle = INVALID_FILE_HANDLE;
    (void)CloseHandle(h);
    return Error();
}

void temp_file_reclaim(const Directory& directory)
{
    // Also where no file of the directory is converted: a leftover goes
    // with the next run that opens its directory, not only with the next
    // file made there. Nothing is waited for: a live run holds its file
    // shared with nobody, and it stays.
    (void)system_calls();     // before the first outcome it is to tell
    std::wstring path;
    Error error
        = unless_out_of_memory([&] { return widen_path(join_file_name(directory.path, TEMP_FILE_NAME), &path); });
    if (error.failed())
        return;
    FileStatus held;
    bool seen = false;
    Error why;
    (void)look_at(path, &held, &seen, &why);
}

Error temp_file_discard(TempFile& temp)
{
    Error error;
    if (temp.handle != INVALID_FILE_HANDLE) {
        if (temp.named)
            error = delete_on_close(handle_of(temp.handle));
        (void)CloseHandle(handle_of(temp.handle));
    }
    temp.handle = INVALID_FILE_HANDLE;
    temp.named = false;
    return error;
}
