/*
 * Answers drive queries from the tables in fake_drives, which a test fills first. Nothing here
 * resets that shared state, so counts and look-ups add up until the test clears them.
 */
#include "fake_drive.h"

#include <cstdio>

FakeDrives fake_drives;

int path_drive(const char* path, std::size_t directory_length, DriveId* drive)
{
    auto it = fake_drives.directories.find(std::string(path, directory_length));
    if (it == fake_drives.directories.end())
        return 0;
    *drive = it->second;
    return 1;
}

bool current_drive(DriveId* drive)
{
    ++fake_drives.current_queries;
    *drive = fake_drives.current;
    return true;
}

int drive_file_system_name(DriveId drive, const char*, char* buffer, std::size_t size)
{
    // Counted before the search, so a failed query counts too; a drive's first query makes its
    // entry.
    ++fake_drives.queries[drive];
    auto it = fake_drives.file_systems.find(drive);
    if (it == fake_drives.file_systems.end())
        return 1;
    std::snprintf(buffer, size, "%s", it->second.c_str());
    return 0;
}

int path_names_entry(const char* path)
{
    fake_drives.lookups.push_back(path);
    if (fake_drives.lookup_fails.count(path) != 0)
        return -1;
    // Reached only after the failure check, so a path in both sets gives -1.
    return fake_drives.no_entry.count(path) != 0 ? 0 : 1;
}
