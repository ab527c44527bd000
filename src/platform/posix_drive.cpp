// Drives on POSIX systems: a drive is the file system that holds a
// directory, known by its device number, and named after the type of its
// mount, as /proc/self/mountinfo gives it.
#include "drive.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

bool drive_of(const char* directory, DriveId* drive)
{
    struct stat st;
    if (stat(directory, &st) != 0)
        return false;
    *drive = st.st_dev;
    return true;
}

// The name the program knows a mount type by.
const char* file_system_name(const std::string& type)
{
    if (type == "vfat" || type == "msdos" || type == "fuse.fusefat")
        return "FAT";
    if (type == "iso9660" || type == "fuse.fuseiso")
        return "CDFS";
    return type.c_str();
}

} // namespace

int path_drive(const char* path, std::size_t directory_length, DriveId* drive)
{
    if (directory_length == 0)
        return 0;
    std::string directory(path, directory_length);
    return drive_of(directory.c_str(), drive) ? 1 : -1;
}

bool current_drive(DriveId* drive)
{
    return drive_of(".", drive);
}

int drive_file_system_name(DriveId drive, char* buffer, std::size_t size)
{
    FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr)
        return 1;
    // A line: id parent major:minor root mount-point options [tags] - type source ...
    char line[4096];
    int result = 1;
    std::string wanted = std::to_string(major(drive)) + ":" + std::to_string(minor(drive));
    while (result != 0 && std::fgets(line, sizeof line, mounts) != nullptr) {
        char id[32], parent[32], device[64];
        if (std::sscanf(line, "%31s %31s %63s", id, parent, device) != 3 || wanted != device)
            continue;
        const char* tags_end = std::strstr(line, " - ");
        char type[256];
        if (tags_end == nullptr || std::sscanf(tags_end + 3, "%255s", type) != 1)
            continue;
        std::snprintf(buffer, size, "%s", file_system_name(type));
        result = 0;
    }
    std::fclose(mounts);
    return result;
}
