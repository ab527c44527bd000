// File operations on Windows.
//
// The system's error codes become the C runtime's error numbers, so that
// every report has the runtime's English text.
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

int errno_for(DWORD code) { return error_from_system(code); }

bool failed()
{
    errno = errno_for(GetLastError());
    return false;
}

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
HANDLE open_for_attributes(const char* name, DWORD flags)
{
    return CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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

// Marks the entry open as `h` (with delete access) for deletion; it goes
// when the last handle closes. A read-only entry goes all the same.
bool delete_on_close(HANDLE h)
{
    FILE_DISPOSITION_INFO disposition{TRUE};
    bool removed = SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
    if (!removed && GetLastError() == ERROR_ACCESS_DENIED) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        removed = SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)
            && SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
    }
    return removed;
}

// The entry itself, never followed, for deletion by this process alone.
HANDLE open_entry_for_delete(const std::wstring& name)
{
    return CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool widen(const std::string& name, std::wstring* wide)
{
    // As the system's own calls for narrow names read them.
    UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    if (name.empty()) {
        wide->clear();
        return true;
    }
    int n = MultiByteToWideChar(code_page, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (n <= 0)
        return failed();
    try {
        wide->resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    if (MultiByteToWideChar(code_page, 0, name.data(), static_cast<int>(name.size()), wide->data(), n) != n)
        return failed();
    return true;
}

bool is_plain_file(HANDLE h)
{
    FILE_ATTRIBUTE_TAG_INFO tag;
    return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && GetFileType(h) == FILE_TYPE_DISK
        && plain_attributes(tag.FileAttributes);
}

bool directory_open(const std::string& path, Directory* directory)
{
    std::wstring wide;
    if (!widen(path, &wide))
        return false;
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
        return failed();
    BY_HANDLE_FILE_INFORMATION info;
    int error = 0;
    if (!GetFileInformationByHandle(h, &info))
        error = errno_for(GetLastError());
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        error = ENOTDIR;
    if (error != 0) {
        CloseHandle(h);
        errno = error;
        return false;
    }
    try {
        directory->path = path;
    } catch (const std::bad_alloc&) {
        CloseHandle(h);
        errno = ENOMEM;
        return false;
    }
    directory_close(*directory);
    directory->handle = reinterpret_cast<FileHandle>(h);
    directory->device = info.dwVolumeSerialNumber;
    directory->inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    // Whoever else may add files here, nobody can open, rename or remove
    // the temporary file while a run holds it, and it is renamed through
    // its own handle.
    directory->others_may_replace_entries = false;
    return true;
}

void directory_close(Directory& directory)
{
    if (directory.handle != INVALID_FILE_HANDLE)
        (void)CloseHandle(handle_of(directory.handle));
    directory.handle = INVALID_FILE_HANDLE;
}

bool file_entry_status(const Directory& directory, const char* base, FileStatus* status)
{
    return file_link_status(join_file_name(directory.path, base).c_str(), status);
}

namespace {

// The path of the file that `name` leads to through symbolic links.
bool final_target(const char* name, std::string* target)
{
    HANDLE h = open_for_attributes(name, 0);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    char path[MAX_PATH * 4];
    DWORD n = GetFinalPathNameByHandleA(h, path, sizeof path, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    DWORD code = GetLastError();
    CloseHandle(h);
    if (n == 0 || n >= sizeof path) {
        errno = n == 0 ? errno_for(code) : ENAMETOOLONG;
        return false;
    }
    // The system gives the path in its long form, \\?\C:\dir\name or
    // \\?\UNC\server\share\name: where the usual form is short enough for
    // every call, that one is the target.
    std::string_view given(path, n);
    if (n - 4 < MAX_PATH && given.starts_with("\\\\?\\") && given.size() > 6 && given[5] == ':'
        && given[6] == '\\')
        target->assign(given.substr(4));
    else if (n - 6 < MAX_PATH && given.starts_with("\\\\?\\UNC\\"))
        target->assign("\\\\").append(given.substr(8));
    else
        target->assign(given);
    return true;
}

// Whether the user this process runs as is `sid`.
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
bool may_follow(const char* name)
{
    HANDLE h = CreateFileA(name, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD code = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    CloseHandle(h);
    if (code != ERROR_SUCCESS) {
        errno = errno_for(code);
        return false;
    }
    bool trusted = owner != nullptr
        && (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)
            || is_running_user(owner));
    LocalFree(sd);
    if (!trusted)
        errno = EACCES;
    return trusted;
}

} // namespace

bool directory_follow_link(const Directory& from, const char* base, Directory* target, std::string* entry)
{
    std::string followed;
    std::string directory;
    try {
        const std::string link = join_file_name(from.path, base);
        if (!may_follow(link.c_str()) || !final_target(link.c_str(), &followed))
            return false;
        split_file_name(followed.c_str(), &directory, entry);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    return directory_open(directory, target);
}

namespace {

// Opens `name` for reading raw bytes; `flags` say whether a reparse point
// is followed.
bool open_for_reading(const char* name, DWORD flags, HANDLE* opened)
{
    // Held with writes and deletion denied to every other opener until
    // just before it is replaced: no write of another program is lost, and
    // no other file is put in its place meanwhile.
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           flags | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        DWORD attributes = GetFileAttributesA(name);
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            errno = EISDIR;
            return false;
        }
        // Another program holds it open for writing (or another run holds
        // it as its temporary file).
        errno = code == ERROR_SHARING_VIOLATION ? EBUSY : errno_for(code);
        return false;
    }
    *opened = h;
    return true;
}

} // namespace

bool file_open_read(const char* name, FileHandle* handle)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!open_for_reading(name, 0, &h))
        return false;
    *handle = reinterpret_cast<FileHandle>(h);
    return true;
}

bool file_open_read_in(const Directory& directory, const char* base, FileHandle* handle)
{
    std::string name;
    try {
        name = join_file_name(directory.path, base);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    // The entry itself first: a symbolic link is refused, any other
    // reparse point (a file whose data a filter supplies) is opened again,
    // through its filter.
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!open_for_reading(name.c_str(), FILE_FLAG_OPEN_REPARSE_POINT, &h))
        return false;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)
        && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        (void)CloseHandle(h);
        if (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
            errno = ERROR_IS_LINK;
            return false;
        }
        if (!open_for_reading(name.c_str(), 0, &h))
            return false;
    }
    *handle = reinterpret_cast<FileHandle>(h);
    return true;
}

bool file_status(FileHandle handle, FileStatus* status)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(handle), &info))
        return failed();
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
    return true;
}

bool file_link_status(const char* name, FileStatus* status)
{
    // The entry itself: a reparse point (a symbolic link, a junction) is
    // opened as such, never followed.
    HANDLE h = open_for_attributes(name, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    FILE_ATTRIBUTE_TAG_INFO tag;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)
        && GetFileInformationByHandle(h, &info);
    bool disk = GetFileType(h) == FILE_TYPE_DISK;
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok) {
        errno = errno_for(code);
        return false;
    }
    DWORD attributes = tag.FileAttributes;
    status->is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status->is_regular = disk && plain_attributes(attributes);
    status->is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
    status->is_special = !disk || (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
    status->permissions = attributes & KEPT_ATTRIBUTES;
    fill_identity(info, status);
    return true;
}

bool file_system_flush(FileHandle handle)
{
    // No flush of a whole volume for a user: each file is flushed alone.
    return FlushFileBuffers(handle_of(handle)) || failed();
}

bool directory_flush(const Directory& directory, bool whole)
{
    // The file system writes out a rename in its own journal; a directory
    // handle takes no flush here.
    (void)directory;
    (void)whole;
    return true;
}

bool file_read(FileHandle handle, void* data, std::size_t size, std::size_t* got)
{
    DWORD n = 0;
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(handle_of(handle), data, chunk, &n, nullptr))
        return failed();
    *got = n;
    return true;
}

bool file_write(FileHandle handle, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD n = 0;
        if (!WriteFile(handle_of(handle), p, chunk, &n, nullptr))
            return failed();
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        size -= n;
    }
    return true;
}

bool file_copy_start(FileHandle from, FileHandle to, std::int64_t size, unsigned char* buffer,
                     std::size_t buffer_size)
{
    // Read from the start, then back to where the reading stood.
    LARGE_INTEGER zero{}, position;
    if (!SetFilePointerEx(handle_of(from), zero, &position, FILE_CURRENT)
        || !SetFilePointerEx(handle_of(from), zero, nullptr, FILE_BEGIN))
        return failed();
    bool ok = true;
    for (std::int64_t left = size; ok && left > 0;) {
        std::size_t chunk = left < static_cast<std::int64_t>(buffer_size) ? static_cast<std::size_t>(left) : buffer_size;
        std::size_t got = 0;
        ok = file_read(from, buffer, chunk, &got);
        if (ok && got == 0) {
            errno = EBUSY;      // the file is shorter than it was
            ok = false;
        }
        ok = ok && file_write(to, buffer, got);
        left -= static_cast<std::int64_t>(got);
    }
    int saved = errno;
    if (!SetFilePointerEx(handle_of(from), position, nullptr, FILE_BEGIN))
        return failed();
    errno = saved;
    return ok;
}

bool file_set_times(FileHandle handle, const FileTime& time)
{
    FILETIME ft = to_filetime(time);
    return SetFileTime(handle_of(handle), nullptr, &ft, &ft) || failed();
}

bool file_set_access_time(FileHandle handle, const FileTime& time)
{
    // The file is open for reading only: a second handle may set its times.
    HANDLE h = ReOpenFile(handle_of(handle), FILE_WRITE_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    FILETIME ft = to_filetime(time);
    bool ok = SetFileTime(h, nullptr, &ft, nullptr);
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok)
        errno = errno_for(code);
    return ok;
}

bool file_close(FileHandle handle)
{
    return CloseHandle(handle_of(handle)) || failed();
}

// Replaced by a rename, which the system refuses while the file is open;
// and a file being read is opened with writes and deletion denied to
// every other opener.
const bool OPEN_FILE_HOLDS_OFF_REPLACEMENT = true;

bool file_try_lock(FileHandle handle)
{
    // Not called: an open file holds off its replacement here, and its
    // sharing keeps writers out; there is no lock to take beside that.
    (void)handle;
    errno = ENOSYS;
    return false;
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
