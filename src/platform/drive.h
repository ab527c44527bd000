// Drives: the file systems that hold paths, their names, and how they look
// names up.
//
// On systems with drive letters a drive is a letter; elsewhere it is the
// mounted file system that holds a directory, known by its device number.
#pragma once

#include <cstddef>
#include <cstdint>

using DriveId = std::uint64_t;

// The drive that `path` names by its first `directory_length` bytes, its
// directory part. 1 with `*drive` set; 0 when the path names none, so the
// current drive holds it; -1 when it cannot be told.
int path_drive(const char* path, std::size_t directory_length, DriveId* drive);

// The drive of the current directory; false if it cannot be told.
bool current_drive(DriveId* drive);

// 0 when `buffer` (of `size` bytes) holds the name of the file system that
// serves `drive`, NUL-terminated ("FAT", "CDFS", "ext4", ...); any other
// result is a failure. `directory` is a directory on that drive, the one
// it was told from ("" for the current directory).
int drive_file_system_name(DriveId drive, const char* directory, char* buffer, std::size_t size);

// Whether `path` names an entry, looked up as its file system looks names
// up: 1 it does, 0 it names none, -1 it cannot be told. Where the file
// system ignores letter case, a name in other letters finds the entry.
int path_names_entry(const char* path);
