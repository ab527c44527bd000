// File operations on Windows.
#include "platform/file_ops.h"

#include "platform/error.h"
#include "platform/path.h"
#include "calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <windows.h>
#include <aclapi.h>

namespace {

// The attributes a rewritten file takes over.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// 100-nanosecond ticks from 1601 to 1970.
constexpr long long EPOCH_TICKS = 116444736000000000LL;
constexpr long long TICKS_PER_SECOND = 10000000LL;

FileTime from_filetime(const FILETIME& ft)
{
    long long ticks = (static_cast<long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - EPOCH_TICKS;
    long long seconds = ticks / TICKS_PER_SECOND;
    long long rest = ticks % TICKS_PER_SECOND;
    if (rest < 0) {
        rest += TICKS_PER_SECOND;
        --seconds;
    }
    return {seconds, static_cast<long>(rest * 100)};
}

FILETIME to_filetime(const FileTime& time)
{
    long long ticks = time.seconds * TICKS_PER_SECOND + time.nanoseconds / 100 + EPOCH_TICKS;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
    return ft;
}

// Whether a disk entry with these attributes is a plain file: no
// directory, reparse point or device.
bool plain_attributes(DWORD attributes)
{
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// `name` opened to read its attributes, shared with everyone; `flags` say
// whether a reparse point is followed.
HANDLE open_for_attributes(const std::wstring& name, DWORD flags)
{
    return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

void fill_identity(const BY_HANDLE_FILE_INFORMATION& info, FileStatus* status)
{
    status->links = info.nNumberOfLinks;
    status->device = info.dwVolumeSerialNumber;
    status->inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    status->size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    status->modified = from_filetime(info.ftLastWriteTime);
}

} // namespace

Error delete_on_close(HANDLE h)
{
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
        return Error();
    DWORD code = GetLastError();
    if (code != ERROR_ACCESS_DENIED)
        return system_error(code);
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return error_of_call(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)
                         && SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition));
}

HANDLE open_entry_for_delete(const std::wstring& name)
{
    return CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool is_plain_file(HANDLE h)
{
    FILE_ATTRIBUTE_TAG_INFO tag;
    return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && GetFileType(h) == FILE_TYPE_DISK
        && plain_attributes(tag.FileAttributes);
}

Error directory_open(const std::string& path, Directory* directory)
{
    std::wstring wide;
    if (Error error = widen_path(path, &wide); error.failed())
        return error;
    // Traversal (else listing) is an access that takes part in sharing:
    // while it is held, the directory cannot be opened for deletion, so
    // it is neither renamed nor removed. Files in it are made, renamed and
    // removed all the same.
    HANDLE h = INVALID_HANDLE_VALUE;
    for (DWORD access : {FILE_TRAVERSE, FILE_LIST_DIRECTORY}) {
        h = CreateFileW(wide.c_str(), access | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
            break;
    }
    if (h == INVALID_HANDLE_VALUE)
        return system_error();
    BY_HANDLE_FILE_INFORMATION info;
    Error error;
    if (!GetFileInformationByHandle(h, &info))
        error = system_error();
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        error = Error(ENOTDIR);
    if (error.ok())
        error = unless_out_of_memory([&] {
            directory->path = path;
            return Error();
        });
    if (error.failed()) {
        CloseHandle(h);
        return error;
    }
    directory_close(*directory);
    directory->handle = reinterpret_cast<FileHandle>(h);
    directory->device = info.dwVolumeSerialNumber;
    directory->inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    // Whoever else may add files here, nobody can open, rename or remove
    // the temporary file while a run holds it, and it is renamed through
    // its own handle.
    directory->others_may_replace_entries = false;
    // Every file is made under the shared name; none is replaced while
    // it is open.
    directory->facts = FileSystemFacts();
    return Error();
}

void directory_close(Directory& directory)
{
    if (directory.handle != INVALID_FILE_HANDLE)
        (void)CloseHandle(handle_of(directory.handle));
    directory.handle = INVALID_FILE_HANDLE;
}

Error file_entry_status(const Directory& directory, const char* base, FileStatus* status)
{
    return unless_out_of_memory([&] { return file_link_status(join_file_name(directory.path, base).c_str(), status); });
}

namespace {

// The path of the file that `name` leads to through symbolic links.
Error final_target(const std::wstring& name, std::string* target)
{
    HANDLE h = open_for_attributes(name, 0);
    if (h == INVALID_HANDLE_VALUE)
        return system_error();
    std::wstring path(MAX_PATH, L'\0');
    Error error;
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            error = system_error();
            break;
        }
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(n);
    }
    CloseHandle(h);
    if (error.failed())
        return error;
    // The system gives the path in its long form, \\?\C:\dir\name or
    // \\?\UNC\server\share\name: where the usual form is short enough for
    // every call, that one is the target.
    std::wstring_view given(path);
    std::wstring usual;
    if (given.size() - 4 < MAX_PATH && given.starts_with(L"\\\\?\\") && given.size() > 6 && given[5] == L':'
        && given[6] == L'\\')
        usual.assign(given.substr(4));
    else if (given.size() - 6 < MAX_PATH && given.starts_with(L"\\\\?\\UNC\\"))
        usual.assign(L"\\\\").append(given.substr(8));
    else
        usual.assign(given);
    return narrow(usual.data(), usual.size(), target);
}

bool is_running_user(PSID sid)
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD needed = 0;
    bool same = GetTokenInformation(token, TokenUser, &info, sizeof info, &needed) && EqualSid(info.user.User.Sid, sid);
    CloseHandle(token);
    return same;
}

// Whether the symbolic link `name` may be followed: only one that the
// running user, the system or the administrators own. EACCES where
// another user owns it.
Error may_follow(const std::wstring& name)
{
    HANDLE h = CreateFileW(name.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return system_error();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD code = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    CloseHandle(h);
    if (code != ERROR_SUCCESS)
        return system_error(code);
    bool trusted = owner != nullptr
        && (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)
            || is_running_user(owner));
    LocalFree(sd);
    return trusted ? Error() : Error(EACCES);
}

} // namespace

Error directory_follow_link(const Directory& from, const char* base, Directory* target, std::string* entry)
{
    return unless_out_of_memory([&] {
        std::string followed;
        std::string directory;
        std::wstring link;
        Error error = widen_path(join_file_name(from.path, base), &link);
        if (error.ok())
            error = may_follow(link);
        if (error.ok())
            error = final_target(link, &followed);
        if (error.failed())
            return error;
        split_file_name(followed.c_str(), &directory, entry);
        return directory_open(directory, target);
    });
}

namespace {

// Opens `name` for reading raw bytes; `flags` say whether a reparse point
// is followed.
Error open_for_reading(const std::wstring& name, DWORD flags, HANDLE* opened)
{
    // Held with writes and deletion denied to every other opener until
    // just before it is replaced. So no write of another program is lost,
    // and no other file is put in its place meanwhile.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           flags | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        DWORD attributes = GetFileAttributesW(name.c_str());
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return Error(EISDIR);
        // Another program holds it open for writing (or another run holds
        // it as its temporary file).
        return code == ERROR_SHARING_VIOLATION ? Error(EBUSY) : system_error(code);
    }
    *opened = h;
    return Error();
}

} // namespace

Error file_open_read(const char* name, FileHandle* handle)
{
    std::wstring wide;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (Error error = widen_path(name, &wide); error.failed())
        return error;
    if (Error error = open_for_reading(wide, 0, &h); error.failed())
        return error;
    *handle = reinterpret_cast<FileHandle>(h);
    return Error();
}

Error file_open_read_in(const Directory& directory, const char* base, FileHandle* handle, bool* is_link)
{
    *is_link = false;
    return unless_out_of_memory([&] {
        std::wstring name;
        if (Error error = widen_path(join_file_name(directory.path, base), &name); error.failed())
            return error;
        // The entry itself first: a symbolic link is refused, any other
        // reparse point (a file whose data a filter supplies) is opened
        // again, through its filter.
        HANDLE h = INVALID_HANDLE_VALUE;
        if (Error error = open_for_reading(name, FILE_FLAG_OPEN_REPARSE_POINT, &h); error.failed())
            return error;
        FILE_ATTRIBUTE_TAG_INFO tag;
        if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)
            && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            (void)CloseHandle(h);
            if (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
                *is_link = true;
                return Error(ELOOP);
            }
            if (Error error = open_for_reading(name, 0, &h); error.failed())
                return error;
        }
        *handle = reinterpret_cast<FileHandle>(h);
        return Error();
    });
}

Error file_status(FileHandle handle, FileStatus* status)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(handle), &info))
        return system_error();
    status->is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status->is_regular = !status->is_directory && GetFileType(handle_of(handle)) == FILE_TYPE_DISK;
    status->permissions = info.dwFileAttributes & KEPT_ATTRIBUTES;
    fill_identity(info, status);
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(handle_of(handle), FileBasicInfo, &basic, sizeof basic)) {
        FILETIME change;
        change.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart);
        change.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(basic.ChangeTime.QuadPart) >> 32);
        status->changed = from_filetime(change);
    }
    return Error();
}

Error file_link_status(const char* name, FileStatus* status)
{
    // The entry itself: a reparse point (a symbolic link, a junction) is
    // opened as such, never followed.
    std::wstring wide;
    if (Error error = widen_path(name, &wide); error.failed())
        return error;
    HANDLE h = open_for_attributes(wide, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE)
        return system_error();
    FILE_ATTRIBUTE_TAG_INFO tag;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)
        && GetFileInformationByHandle(h, &info);
    Error error = ok ? Error() : system_error();
    bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    if (error.failed())
        return error;
    DWORD attributes = tag.FileAttributes;
    status->is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status->is_regular = disk && plain_attributes(attributes);
    status->is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
    status->is_special = !disk || (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
    status->permissions = attributes & KEPT_ATTRIBUTES;
    fill_identity(info, status);
    return Error();
}

Error file_system_flush(FileHandle handle)
{
    // No flush of a whole volume for a user: each file is flushed alone.
    return error_of_call(FlushFileBuffers(handle_of(handle)));
}

Error directory_flush(const Directory& directory, bool whole)
{
    // The file system writes out a rename in its own journal; a directory
    // handle takes no flush here.
    (void)directory;
    (void)whole;
    return Error();
}

Error file_read(FileHandle handle, void* data, std::size_t size, std::size_t* got)
{
    DWORD n = 0;
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(handle_of(handle), data, chunk, &n, nullptr))
        return system_error();
    *got = n;
    return Error();
}

Error file_write(FileHandle handle, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD n = 0;
        if (!WriteFile(handle_of(handle), p, chunk, &n, nullptr))
            return system_error();
        if (n == 0)
            return Error(ENOSPC);
        p += n;
        size -= n;
    }
    return Error();
}

Error file_copy_start(FileHandle from, FileHandle to, std::int64_t size, unsigned char* buffer,
                      std::size_t buffer_size)
{
    // Read from the start, then back to where the reading stood.
    LARGE_INTEGER zero{}, position;
    if (!SetFilePointerEx(handle_of(from), zero, &position, FILE_CURRENT)
        || !SetFilePointerEx(handle_of(from), zero, nullptr, FILE_BEGIN))
        return system_error();
    Error error;
    for (std::int64_t left = size; error.ok() && left > 0;) {
        std::size_t chunk = left < static_cast<std::int64_t>(buffer_size) ? static_cast<std::size_t>(left) : buffer_size;
        std::size_t got = 0;
        error = file_read(from, buffer, chunk, &got);
        if (error.ok() && got == 0)
            error = Error(EBUSY);   // the file is shorter than it was
        if (error.ok())
            error = file_write(to, buffer, got);
        left -= static_cast<std::int64_t>(got);
    }
    if (!SetFilePointerEx(handle_of(from), position, nullptr, FILE_BEGIN))
        return system_error();
    return error;
}

Error file_set_times(FileHandle handle, const FileTime& time)
{
    FILETIME ft = to_filetime(time);
    return error_of_call(SetFileTime(handle_of(handle), nullptr, &ft, &ft));
}

Error file_set_access_time(FileHandle handle, const FileTime& time)
{
    // The file is open for reading only: a second handle may set its times.
    HANDLE h = ReOpenFile(handle_of(handle), FILE_WRITE_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (h == INVALID_HANDLE_VALUE)
        return system_error();
    FILETIME ft = to_filetime(time);
    Error error = error_of_call(SetFileTime(h, nullptr, &ft, nullptr));
    CloseHandle(h);
    return error;
}

Error file_close(FileHandle handle)
{
    return error_of_call(CloseHandle(handle_of(handle)));
}

// Replaced by a rename, which the system refuses while the file is open;
// and a file being read is opened with writes and deletion denied to
// every other opener.
const bool OPEN_FILE_HOLDS_OFF_REPLACEMENT = true;

Error file_try_lock(FileHandle handle)
{
    // Not called: an open file holds off its replacement here, and its
    // sharing keeps writers out; there is no lock to take beside that.
    (void)handle;
    return Error(ENOSYS);
}

bool file_is_locked(FileHandle handle)
{
    (void)handle;   // a run's temporary file is shared with no other opener
    return false;
}

std::size_t file_handle_limit()
{
    return static_cast<std::size_t>(-1);    // no limit a run could reach
}

std::size_t file_handle_limit_raise(std::size_t wanted)
{
    (void)wanted;
    return file_handle_limit();
}

// The system's cache writes a file out on its own, and takes no request
// to start.
const bool WRITE_OUT_STARTS_ON_REQUEST = false;

void file_start_write_out(FileHandle handle)
{
    (void)handle;   // not called: no such request here
}
