// Drives on Windows: a drive is a letter, named by the path or current.
#include "platform/drive.h"

#include <windows.h>

namespace {

// Takes a drive letter from a path or the current directory, in upper case so that c: and C: give
// one DriveId.
bool is_ascii_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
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
    char directory[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryA(sizeof directory, directory);
    // Zero means failure, more than MAX_PATH a buffer too small; a UNC directory such as
    // \\server\share has no letter.
    if (n < 2 || n > MAX_PATH || !is_ascii_letter(directory[0]) || directory[1] != ':')
        return false;
    *drive = upper(directory[0]);
    return true;
}

int drive_file_system_name(DriveId drive, const char* directory, char* buffer, std::size_t size)
{
    (void)directory;    // the letter names the drive
    char root[] = {static_cast<char>(drive), ':', '\\', '\0'};
    if (!GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, buffer, static_cast<DWORD>(size)))
        return 1;
    return 0;
}

int path_names_entry(const char* path)
{
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
        return 1;
    DWORD code = GetLastError();
    // Only a not-found code counts as absence; another failure, such as access denied, leaves the
    // answer open, -1.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : -1;
}
