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

// Whether an error says that the file system keeps nothing of this kind
// (FAT keeps no security descriptors and no named streams).
bool unsupported(DWORD code)
{
    return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

Error grow(Block& block, std::size_t bytes)
{
    return unless_out_of_memory([&] {
        block.resize((bytes + sizeof(unsigned long long) - 1) / sizeof(unsigned long long));
        return Error();
    });
}

std::size_t bytes_of(const Block& block) { return block.size() * sizeof(unsigned long long); }

// The parts `what` of the security descriptor of `h`, self-relative, in a
// block as large as the call reports.
// The system's code where the call failed, in `*code`.
Error read_security(HANDLE h, SECURITY_INFORMATION what, Block& sd, DWORD* code = nullptr)
{
    for (;;) {
        DWORD needed = 0;
        if (GetKernelObjectSecurity(h, what, sd.data(), static_cast<DWORD>(bytes_of(sd)), &needed))
            return Error();
        DWORD failure = GetLastError();
        if (failure != ERROR_INSUFFICIENT_BUFFER) {
            if (code != nullptr)
                *code = failure;
            return system_error(failure);
        }
        if (Error error = grow(sd, needed); error.failed())
            return error;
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
    if (!reader.open() || read_security(reader.h, what, sd).failed()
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
Error copy_security(HANDLE from, HANDLE to)
{
    Block sd(128);
    DWORD code = 0;
    constexpr SECURITY_INFORMATION WHAT
        = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    Error read = read_security(from, WHAT, sd, &code);
    if (read.failed())
        return unsupported(code) ? Error() : read;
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
            return system_error();
    }
    if (!SetKernelObjectSecurity(writer.h, DACL_SECURITY_INFORMATION, sd.data())) {
        DWORD failure = GetLastError();
        if (!unsupported(failure))
            return system_error(failure);
    }
    copy_system_acl(from, to);
    return Error();
}

// The path of the open file `h`, in a buffer as large as the call reports.
Error final_path(HANDLE h, std::wstring* path)
{
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, path->data(), static_cast<DWORD>(path->size() + 1),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return system_error();
        if (n <= path->size()) {
            path->resize(n);
            return Error();
        }
        path->resize(n);
    }
}

// Copies the stream `name` (":name:$DATA") of the file at `from_path` into
// the same stream of the file at `to_path`.
Error copy_stream(const std::wstring& from_path, const std::wstring& to_path, const std::wstring& name,
                  std::vector<char>& buffer)
{
    Handle in(CreateFileW((from_path + name).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.open())
        return system_error();
    Handle out(CreateFileW((to_path + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.open())
        return system_error();
    buffer.resize(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return system_error();
        if (got == 0)
            return Error();
        DWORD put = 0;
        if (!WriteFile(out.h, buffer.data(), got, &put, nullptr))
            return system_error();
        if (put != got)
            return system_error(ERROR_DISK_FULL);
    }
}

// Every named stream (alternate data stream) of `from`, copied into `to`.
// None where the file system keeps none.
Error copy_named_streams(HANDLE from, HANDLE to)
{
    // This query says only that the records did not fit: twice the room,
    // then.
    Block info(512);
    while (!GetFileInformationByHandleEx(from, FileStreamInfo, info.data(), static_cast<DWORD>(bytes_of(info)))) {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF || unsupported(code))
            return Error();     // no stream at all, or a file system without them
        if (code != ERROR_MORE_DATA)
            return system_error(code);
        info.resize(2 * info.size());
    }
    std::wstring from_path, to_path;
    std::vector<char> buffer;
    auto* record = reinterpret_cast<const unsigned char*>(info.data());
    for (;;) {
        auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(record);
        std::wstring name(stream->StreamName, stream->StreamNameLength / sizeof(WCHAR));
        if (name != L"::$DATA") {
            Error error;
            if (from_path.empty()) {
                error = final_path(from, &from_path);
                if (error.ok())
                    error = final_path(to, &to_path);
            }
            if (error.ok())
                error = copy_stream(from_path, to_path, name, buffer);
            if (error.failed())
                return error;
        }
        if (stream->NextEntryOffset == 0)
            return Error();
        record += stream->NextEntryOffset;
    }
}

// The security descriptor of a file for the running user alone: a
// protected DACL that grants the user every right.
Error private_descriptor(Block& user, Block& acl, SECURITY_DESCRIPTOR* sd)
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return system_error();
    Handle held(token);
    for (;;) {
        DWORD needed = 0;
        if (GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(bytes_of(user)), &needed))
            break;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return system_error();
        if (Error error = grow(user, needed); error.failed())
            return error;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    if (Error error = grow(acl, size); error.failed())
        return error;
    auto* list = reinterpret_cast<PACL>(acl.data());
    return error_of_call(InitializeAcl(list, size, ACL_REVISION)
                         && AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid)
                         && InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION)
                         && SetSecurityDescriptorDacl(sd, TRUE, list, FALSE)
                         && SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
}

} // namespace

Error file_make_private(FileHandle handle)
{
    return unless_out_of_memory([&] {
        Block user(16), acl(16);
        SECURITY_DESCRIPTOR sd;
        if (Error error = private_descriptor(user, acl, &sd); error.failed())
            return error;
        // The handle a file is created with may lack the right to set its
        // DACL.
        Handle writer(ReOpenFile(handle_of(handle), WRITE_DAC, SHARE_ALL, 0));
        if (!writer.open())
            return system_error();
        if (SetKernelObjectSecurity(writer.h, DACL_SECURITY_INFORMATION, &sd))
            return Error();
        DWORD code = GetLastError();
        return unsupported(code) ? Error() : system_error(code);
    });
}

Error file_copy_flags(FileHandle from, FileHandle to, Directory& directory)
{
    (void)directory;
    FILE_BASIC_INFO info;
    if (GetFileInformationByHandleEx(handle_of(from), FileBasicInfo, &info, sizeof info)
        && (info.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        DWORD returned = 0;
        // Where the file system compresses nothing, the file is as made.
        (void)DeviceIoControl(handle_of(to), FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                              nullptr);
    }
    return Error();
}

Error file_copy_access(FileHandle from, FileHandle to, const FileStatus& status, const FileStatus& made)
{
    (void)made;     // a new file's owner is the process's; nothing to compare
    // The streams while the file is still this process's alone to write;
    // the attributes (read-only among them) last.
    Error error = unless_out_of_memory([&] { return copy_named_streams(handle_of(from), handle_of(to)); });
    if (error.ok())
        error = unless_out_of_memory([&] { return copy_security(handle_of(from), handle_of(to)); });
    if (error.failed())
        return error;
    // The attributes a status holds are those a rewritten file takes
    // over. The creation time goes with them, as the file is the same to
    // its user. Zero times leave the other times as they are.
    FILE_BASIC_INFO created;
    FILE_BASIC_INFO info{};
    if (GetFileInformationByHandleEx(handle_of(from), FileBasicInfo, &created, sizeof created))
        info.CreationTime = created.CreationTime;
    info.FileAttributes = status.permissions != 0 ? status.permissions : FILE_ATTRIBUTE_NORMAL;
    return error_of_call(SetFileInformationByHandle(handle_of(to), FileBasicInfo, &info, sizeof info));
}
