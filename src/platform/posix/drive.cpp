// Drives on POSIX systems: a drive is the file system that holds a
// directory, known by its device number, and named after the type that
// statfs gives. Only FUSE file systems, which all have one type there, are
// named from the mount table, which gives their subtype.
#include "platform/drive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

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

// The type of the FUSE mount of `drive`, from the mount table.
int fuse_type(DriveId drive, char* buffer, std::size_t size)
{
    FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr)
        return 1;
    // A line, of any length (a mount point's path may fill most of a
    // page): id parent major:minor root mount-point options [tags] - type
    // source ...
    char* line = nullptr;
    std::size_t capacity = 0;
    int result = 1;
    std::string wanted = std::to_string(major(drive)) + ":" + std::to_string(minor(drive));
    while (result != 0 && getline(&line, &capacity, mounts) > 0) {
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
    std::free(line);
    std::fclose(mounts);
    return result;
}

#ifdef __linux__
struct Magic {
    unsigned long magic;
    const char* name;
};

// The file system types by their magic numbers, as the kernel's mount
// types name them.
constexpr Magic MAGICS[] = {
    {0x4d44, "FAT"},          {0x9660, "CDFS"},        {0xEF53, "ext4"},
    {0x9123683E, "btrfs"},    {0x58465342, "xfs"},     {0x01021994, "tmpfs"},
    {0x794c7630, "overlay"},  {0x6969, "nfs"},         {0xFF534D42, "cifs"},
    {0xFE534D42, "smb3"},     {0x2011BAB0, "exfat"},   {0x7366746e, "ntfs3"},
    {0x5346544e, "ntfs"},     {0x15013346, "udf"},     {0xF2F52010, "f2fs"},
    {0x2FC12FC1, "zfs"},      {0x73717368, "squashfs"}, {0x858458f6, "ramfs"},
    {0x9fa0, "proc"},         {0x62656572, "sysfs"},   {0x1373, "devtmpfs"},
    {0xCA451A4E, "bcachefs"}, {0x3153464a, "jfs"},     {0x52654973, "reiserfs"},
    {0x6a656a63, "v9fs"},     {0x01161970, "gfs2"},    {0xE0F5E1E2, "erofs"},
};
constexpr unsigned long FUSE_MAGIC = 0x65735546;
#endif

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

int drive_file_system_name(DriveId drive, const char* directory, char* buffer, std::size_t size)
{
#ifdef __linux__
    struct statfs fs;
    if (statfs(directory[0] != '\0' ? directory : ".", &fs) != 0)
        return 1;
    unsigned long magic = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    if (magic == FUSE_MAGIC)
        return fuse_type(drive, buffer, size);
    for (const Magic& m : MAGICS)
        if (m.magic == magic) {
            std::snprintf(buffer, size, "%s", m.name);
            return 0;
        }
    std::snprintf(buffer, size, "0x%lx", magic);
    return 0;
#else
    (void)directory;
    return fuse_type(drive, buffer, size);
#endif
}

int path_names_entry(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0)
        return 1;
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}
