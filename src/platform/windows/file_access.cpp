// File access on Windows: security descriptors, named streams, file
// attributes and compression.
#include "platform/file_access.h"

#include "calls.h"

#include <cerrno>
#include <new>
#include <string>
#include <vector>
#include <windows.h>
#include <winioctl.h>

namespace {

// Sets errno from the system error `code`; always false.
bool failed_with(DWORD code)
{
    errno = errno_for(code);
    return false;
}

// Whether an error says that the file system keeps nothing of this kind
// (FAT keeps no security descriptors and no named streams).
bool unsupported(DWORD code)
{
    return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle closed when it goes out of scope.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    bool open() const { return h != INVALID_HANDLE_VALUE; }
};

// Bytes aligned for the records the system writes into them.
using Block = std::vector<unsigned long long>;

bool grow(Block& block, std::size_t bytes)
{
    try {
        block.resize((bytes + sizeof(unsigned long long) - 1) / sizeof(unsigned long long));
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

std::size_t bytes_of(const Block& block) { return block.size() * sizeof(unsigned long long); }

// The parts `what` of the security descriptor of `h`, self-relative, in a
// block as large as the call reports.
bool read_security(HANDLE h, SECURITY_INFORMATION what, Block& sd)
{
    for (;;) {
        DWORD needed = 0;
        if (GetKernelObjectSecurity(h, what, sd.data(), static_cast<DWORD>(bytes_of(sd)), &needed))
            return true;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return failed();
        if (!grow(sd, needed))
            return false;
    }
}

// A security descriptor as it is: no entries of a directory are merged
// into it when it is set.
void set_as_it_is(Block& sd)
{
    (void)SetSecurityDescriptorControl(sd.data(), SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ, 0);
}

// The system ACL of `from` (audit entries, the integrity label) given to
// `to`, where this process may read and set it. Leaving it out audits less
// and, for a label below the process's own, lets fewer programs write.
void copy_system_acl(HANDLE from, HANDLE to)
{
    Handle reader(ReOpenFile(from, ACCESS_SYSTEM_SECURITY | READ_CONTROL, SHARE_ALL, 0));
    SECURITY_INFORMATION what = SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
    Block sd(64);
    BOOL present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    if (!reader.open() || !read_security(reader.h, what, sd)
        || !GetSecurityDescriptorSacl(sd.data(), &present, &sacl, &defaulted) || !present || sacl == nullptr)
        return;
    Handle writer(ReOpenFile(to, ACCESS_SYSTEM_SECURITY | WRITE_OWNER, SHARE_ALL, 0));
    set_as_it_is(sd);
    if (writer.open())
        (void)SetKernelObjectSecurity(writer.h, what, sd.data());
}

// Gives `to` the security descriptor of `from` as it is, inherited entries
// and all: the entries `from` took from its directory are those its
// replacement would take there. Set as it is, the descriptor takes nothing
// from the directory `to` was made in.
bool copy_security(HANDLE from, HANDLE to)
{
    Block sd(128);
    if (!read_security(from, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd))
        return unsupported(GetLastError());
    set_as_it_is(sd);
    // The owner and group as far as this process may give them (another
    // owner needs the restore privilege); the DACL whole, or nothing.
    Handle writer(ReOpenFile(to, WRITE_DAC | WRITE_OWNER, SHARE_ALL, 0));
    if (writer.open()) {
        (void)SetKernelObjectSecurity(writer.h, OWNER_SECURITY_INFORMATION, sd.data());
        (void)SetKernelObjectSecurity(writer.h, GROUP_SECURITY_INFORMATION, sd.data());
    } else {
        writer.h = ReOpenFile(to, WRITE_DAC, SHARE_ALL, 0);
        if (!writer.open())
            return failed();
    }
    if (!SetKernelObjectSecurity(writer.h, DACL_SECURITY_INFORMATION, sd.data()) && !unsupported(GetLastError()))
        return failed();
    copy_system_acl(from, to);
    return true;
}

// The path of the open file `h`, in a buffer as large as the call reports.
bool final_path(HANDLE h, std::wstring* path)
{
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, path->data(), static_cast<DWORD>(path->size() + 1),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return failed();
        if (n <= path->size()) {
            path->resize(n);
            return true;
        }
        try {
            path->resize(n);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return false;
        }
    }
}

// Copies the stream `name` (":name:$DATA") of the file at `from_path` into
// the same stream of the file at `to_path`.
bool copy_stream(const std::wstring& from_path, const std::wstring& to_path, const std::wstring& name,
                 std::vector<char>& buffer)
{
    Handle in(CreateFileW((from_path + name).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.open())
        return failed();
    Handle out(CreateFileW((to_path + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.open())
        return failed();
    try {
        buffer.resize(64 * 1024);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return failed();
        if (got == 0)
            return true;
        DWORD put = 0;
        if (!WriteFile(out.h, buffer.data(), got, &put, nullptr))
            return failed();
        if (put != got)
            return failed_with(ERROR_DISK_FULL);
    }
}

// Every named stream (alternate data stream) of `from`, copied into `to`.
// None where the file system keeps none.
bool copy_named_streams(HANDLE from, HANDLE to)
{
    // This query says only that the records did not fit: twice the room,
    // then.
    Block info(512);
    while (!GetFileInformationByHandleEx(from, FileStreamInfo, info.data(), static_cast<DWORD>(bytes_of(info)))) {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF || unsupported(code))
            return true;    // no stream at all, or a file system without them
        if (code != ERROR_MORE_DATA)
            return failed_with(code);
        if (!grow(info, 2 * bytes_of(info)))
            return false;
    }
    std::wstring from_path, to_path;
    std::vector<char> buffer;
    auto* record = reinterpret_cast<const unsigned char*>(info.data());
    for (;;) {
        auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(record);
        std::wstring name(stream->StreamName, stream->StreamNameLength / sizeof(WCHAR));
        if (name != L"::$DATA") {
            if (from_path.empty() && (!final_path(from, &from_path) || !final_path(to, &to_path)))
                return false;
            if (!copy_stream(from_path, to_path, name, buffer))
                return false;
        }
        if (stream->NextEntryOffset == 0)
            return true;
        record += stream->NextEntryOffset;
    }
}

// The security descriptor of a file for the running user alone: a
// protected DACL that grants the user every right.
bool private_descriptor(Block& user, Block& acl, SECURITY_DESCRIPTOR* sd)
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return failed();
    Handle held(token);
    for (;;) {
        DWORD needed = 0;
        if (GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(bytes_of(user)), &needed))
            break;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return failed();
        if (!grow(user, needed))
            return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    if (!grow(acl, size))
        return false;
    auto* list = reinterpret_cast<PACL>(acl.data());
    return (InitializeAcl(list, size, ACL_REVISION) && AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid)
            && InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION)
            && SetSecurityDescriptorDacl(sd, TRUE, list, FALSE)
            && SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        || failed();
}

} // namespace

bool file_make_private(FileHandle handle)
{
    Block user(16), acl(16);
    SECURITY_DESCRIPTOR sd;
    if (!private_descriptor(user, acl, &sd))
        return false;
    // The handle a file is created with may lack the right to set its DACL.
    Handle writer(ReOpenFile(handle_of(handle), WRITE_DAC, SHARE_ALL, 0));
    if (!writer.open())
        return failed();
    return SetKernelObjectSecurity(writer.h, DACL_SECURITY_INFORMATION, &sd) || unsupported(GetLastError())
        || failed();
}

bool file_copy_flags(FileHandle from, FileHandle to, const Directory& directory)
{
    (void)directory;
    int saved = errno;
    DWORD code = GetLastError();
    FILE_BASIC_INFO info;
    if (GetFileInformationByHandleEx(handle_of(from), FileBasicInfo, &info, sizeof info)
        && (info.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        DWORD returned = 0;
        // Where the file system compresses nothing, the file is as made.
        (void)DeviceIoControl(handle_of(to), FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                              nullptr);
    }
    SetLastError(code);
    errno = saved;
    return true;
}

bool file_copy_access(FileHandle from, FileHandle to, const FileStatus& status, const FileStatus& made)
{
    (void)made;     // a new file's owner is the process's; nothing to compare
    // The streams while the file is still this process's alone to write;
    // the attributes (read-only among them) last.
    if (!copy_named_streams(handle_of(from), handle_of(to)) || !copy_security(handle_of(from), handle_of(to)))
        return false;
    // The attributes a status holds are those a rewritten file takes
    // over, and the file's creation time with them, as the file is the
    // same to its user; zero times leave the other times as they are.
    FILE_BASIC_INFO created;
    FILE_BASIC_INFO info{};
    if (GetFileInformationByHandleEx(handle_of(from), FileBasicInfo, &created, sizeof created))
        info.CreationTime = created.CreationTime;
    info.FileAttributes = status.permissions != 0 ? status.permissions : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(handle_of(to), FileBasicInfo, &info, sizeof info) || failed();
}
