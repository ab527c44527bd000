// Drives on Windows: a drive is a letter, named by the path or current.
#include "platform/drive.h"

#include "calls.h"

#include <string>
#include <windows.h>

namespace {

bool is_ascii_letter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

DriveId upper(char c)
{
    return static_cast<DriveId>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

} // namespace

int path_drive(const char* path, std::size_t directory_length, DriveId* drive)
{
    // For "c:file" with a directory length of 2, the drive is 'C'.
    if (directory_length >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        *drive = upper(path[0]);
        return 1;
    }
    return 0;
}

bool current_drive(DriveId* drive)
{
    wchar_t directory[4];
    DWORD n = GetCurrentDirectoryW(4, directory);
    // A longer directory fills no buffer of 4: its length is given, and
    // only its first 3 characters are needed.
    if (n > 4) {
        std::wstring whole(n, L'\0');
        n = GetCurrentDirectoryW(n, whole.data());
        if (n == 0 || n >= whole.size())
            return false;
        whole.copy(directory, 3);
    }
    if (n < 2 || !is_ascii_letter(directory[0]) || directory[1] != L':')
        return false;
    *drive = upper(static_cast<char>(directory[0]));
    return true;
}

int drive_file_system_name(DriveId drive, const char* directory, char* buffer, std::size_t size)
{
    (void)directory;    // the letter names the drive
    wchar_t root[] = {static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
    wchar_t name[MAX_PATH + 1];
    if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1))
        return 1;
    // The names it is compared with are ASCII: any other character is
    // one that none of them has.
    std::size_t i = 0;
    for (; name[i] != L'\0'; ++i) {
        if (i + 1 >= size)
            return 1;
        buffer[i] = name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
    }
    if (size == 0)
        return 1;
    buffer[i] = '\0';
    return 0;
}

int path_names_entry(const char* path)
{
    std::wstring wide;
    Error error = unless_out_of_memory([&] { return widen_path(path, &wide); });
    if (error.failed())
        return -1;
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES)
        return 1;
    DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : -1;
}
