// Files by name and by handle: the few operations the in-place rewrite
// needs, with one meaning on every operating system.
//
// Every function that can fail returns false and leaves the reason in the
// error number (see error.h); nothing here writes a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using FileHandle = std::intptr_t;
inline constexpr FileHandle INVALID_FILE_HANDLE = -1;

struct FileTime {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};

struct FileStatus {
    bool is_regular = false;
    bool is_directory = false;
    unsigned permissions = 0;   // permission bits, set-id and sticky bits
    std::int64_t owner = -1;
    std::int64_t group = -1;
    FileTime modified;
};

// Opens an existing file for reading raw bytes. Never blocks (a FIFO with no
// writer opens at once) and never acquires a controlling terminal.
bool file_open_read(const char* name, FileHandle* handle);

// Creates a new file for reading and writing, readable by the owner only.
// Fails if anything at all exists under the name, a symbolic link included:
// an existing entry is never opened through.
bool file_create_exclusive(const char* name, FileHandle* handle);

// Creates a new private file with a unique name in the directory of `path`
// and stores its name in `made`.
bool file_create_beside(const char* path, std::string* made, FileHandle* handle);

bool file_status(FileHandle handle, FileStatus* status);

// Status of the entry under `name` itself; a symbolic link is not followed.
bool file_link_status(const char* name, FileStatus* status);

// Reads up to `size` bytes; `*got` is 0 at the end of the file.
bool file_read(FileHandle handle, void* data, std::size_t size, std::size_t* got);

// Writes all `size` bytes or fails.
bool file_write(FileHandle handle, const void* data, std::size_t size);

// Gives an open file the owner, group and permission bits of `status` as far
// as this process may set them and the file system can store them; the
// set-id bits are dropped where the owner could not be kept. Never fails:
// the file keeps its private permissions where nothing could be set.
void file_copy_access(FileHandle handle, const FileStatus& status);

// Sets both the access and the modification time of an open file to `time`,
// at the full precision of the system.
bool file_set_times(FileHandle handle, const FileTime& time);

bool file_close(FileHandle handle);

// Removes the directory entry `name`; a symbolic link itself is removed,
// never its target.
bool file_remove(const char* name);

// Gives `from` the name `to`, replacing an existing `to` in one step.
bool file_rename(const char* from, const char* to);
