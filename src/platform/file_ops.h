// Files by name and by handle: the few operations the in-place rewrite
// needs, with one meaning on every operating system.
//
// Every function that can fail returns its Error (see error.h): 0, or the
// error number of why it failed; nothing here writes a message.
#pragma once

#include "error.h"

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
    bool is_link = false;       // only from a status of the entry itself
    bool is_special = false;    // a FIFO, device or socket
    unsigned permissions = 0;   // permission bits, set-id and sticky bits
    std::int64_t owner = -1;
    std::int64_t group = -1;
    std::uint64_t device = 0;   // the file system and the file on it:
    std::uint64_t inode = 0;    // together they name one file
    std::int64_t size = 0;
    std::uint64_t links = 1;    // names the file has
    FileTime modified;
    FileTime changed;           // last change of content or status
};

// The set-user-ID and set-group-ID bits of `permissions`.
inline constexpr unsigned SET_ID_BITS = 06000;

// Whether two status queries saw the same file.
inline bool same_file(const FileStatus& a, const FileStatus& b)
{
    return a.device == b.device && a.inode == b.inode;
}
inline bool same_time(const FileTime& a, const FileTime& b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}
// Whether the file was written or truncated in place between two status
// queries: its size or modification time moved.
inline bool written_in_place(const FileStatus& before, const FileStatus& now)
{
    return before.size != now.size || !same_time(before.modified, now.modified);
}

// Whether the file was neither written, truncated nor replaced between two
// status queries: the same file, with the same size, modification and
// change time, and as many names. The count of names tells a file that
// lost its name even where the change time has not moved: the system
// keeps that time to a clock tick of some milliseconds.
inline bool unchanged_file(const FileStatus& before, const FileStatus& now)
{
    return same_file(before, now) && before.size == now.size && same_time(before.modified, now.modified)
        && same_time(before.changed, now.changed) && before.links == now.links;
}

// What the file system of a directory can do, told by its type as the
// directory is opened. Two facts may turn false in the middle of a run,
// where the file system refuses after all what its type allows. Each is
// then read and changed only by the thread that takes the refused step.
// On ext4 the directory is asked for its project as the first file is
// made there, by the thread that makes it.
struct FileSystemFacts {
    // It may exchange two names in one step.
    bool exchanges_names = false;
    // It may make a file without a name: not FUSE, NFS or FAT; never
    // Windows.
    bool makes_unnamed_files = false;
    // One flush of it whole writes out every file written there, and the
    // changes of names, as a flush of each would: files may be flushed by
    // the batch (ext4, XFS, btrfs, tmpfs).
    bool flushes_by_batch = false;
    // Its files may belong to projects (XFS; ext4 where the directory has
    // one, or hands one down), and all their flags are its extended ones
    // (XFS).
    bool has_projects = false;
    bool extended_flags = false;
    // has_projects is still to be asked of the directory (ext4): a run
    // that converts none of its files never asks.
    bool projects_unasked = false;
    // It sets a file's modification time as the file is renamed or closed
    // (FUSE): the time is set again after.
    bool times_stamped_on_release = false;
    // The system may hold an old copy of a file's status, its size among
    // it, from a look-up before the file changed: FUSE, where one file
    // under two spellings has two numbers. The status is asked afresh on
    // open.
    bool keeps_old_status = false;
};

// A directory held open. The rewrite of a file makes, links, checks and
// renames its temporary file only relative to it. A directory swapped, or
// a link planted on its path, after it was opened sends nothing anywhere
// else. On Windows, where files are reached by name, the directory is held
// so that it cannot be renamed or removed meanwhile.
struct Directory {
    FileHandle handle = INVALID_FILE_HANDLE;
    std::string path;           // as opened; "." for the current directory
    std::uint64_t device = 0;   // the file system it lies on,
    std::uint64_t inode = 0;    // and the directory itself on it
    FileSystemFacts facts;
    // Whether anyone else may rename its entries, or put their own in
    // their place, the shared name of the temporary file among them. True
    // where its owner is another user, or its group or others may write
    // it, sticky or not (POSIX). Never on Windows, where nobody else can
    // open, rename or remove the temporary file while a run holds it.
    bool others_may_replace_entries = false;
};

// Opens the directory `path`. A symbolic link in any component is followed
// only where the running user or the system's administrator made it.
// Another user's link could lead the run to the runner's own files, and be
// changed to lead elsewhere at any instant. EACCES ("Permission denied")
// where such a link is on the way.
Error directory_open(const std::string& path, Directory* directory);
void directory_close(Directory& directory);

// The entry `base` of `from` is a symbolic link. Follows it, and any link
// it leads to, under the same rule as directory_open. Opens the directory
// of the entry it ends at, which is no link, and gives that entry's name
// there in `*entry`. EISDIR where it ends at a directory.
Error directory_follow_link(const Directory& from, const char* base, Directory* target, std::string* entry);

// Opens the entry `base` of `directory` for reading raw bytes, never
// through a symbolic link: where the entry is one, nothing is opened,
// `*is_link` is set and the error is ELOOP. Only a regular file is opened:
// a FIFO, device or socket is refused (ERROR_NOT_REGULAR_FILE,
// ERROR_IS_DIRECTORY). Never blocks and never acquires a controlling
// terminal.
Error file_open_read_in(const Directory& directory, const char* base, FileHandle* handle, bool* is_link);

// Status of the entry `base` of `directory` itself; a symbolic link is not
// followed.
Error file_entry_status(const Directory& directory, const char* base, FileStatus* status);

Error file_status(FileHandle handle, FileStatus* status);

// Reads up to `size` bytes; `*got` is 0 at the end of the file.
Error file_read(FileHandle handle, void* data, std::size_t size, std::size_t* got);

// Writes all `size` bytes or fails.
Error file_write(FileHandle handle, const void* data, std::size_t size);

// Appends `size` bytes of `from`, starting at its offset 0, to `to` at its
// position, inside the system where it can; EBUSY where `from` has fewer.
Error file_copy_start(FileHandle from, FileHandle to, std::int64_t size, unsigned char* buffer,
                     std::size_t buffer_size);

// Sets both the access and the modification time of an open file to `time`,
// at the full precision of the system.
Error file_set_times(FileHandle handle, const FileTime& time);

// Sets the access time of an open file to `time` and leaves its
// modification time; fails where this process may not set the file's times.
Error file_set_access_time(FileHandle handle, const FileTime& time);

// Whether the system starts writing a file's data out to the disk when
// asked, without waiting for it (Linux). Where it does not (Windows, whose
// cache writes out on its own), nothing asks it to: file_start_write_out
// is not called.
extern const bool WRITE_OUT_STARTS_ON_REQUEST;

// Starts writing the file's data out to the disk, without waiting for it;
// only where WRITE_OUT_STARTS_ON_REQUEST holds.
void file_start_write_out(FileHandle handle);

Error file_close(FileHandle handle);

// Writes out to the disk everything written on the file system that the
// open file lies on: data, status and names (syncfs); for a directory
// where flushes_by_batch holds.
Error file_system_flush(FileHandle handle);

// Writes out the entries of the directory to the disk: the renames made
// in it are then kept through a crash. `whole`: its whole file system, as
// file_system_flush does, where flushes_by_batch holds. A directory the
// user may write but not read is written out with its whole file system
// where that flushes by batch (Linux).
Error directory_flush(const Directory& directory, bool whole);

// How many more files this process may open now, at most: its limit less
// the files it holds open already (inherited ones among them).
std::size_t file_handle_limit();

// The same, once this process's limit is raised, as far as the system
// lets it, so that at least `wanted` more files may be opened; and with
// room made for them now. Called before the run starts its threads.
std::size_t file_handle_limit_raise(std::size_t wanted);

// Whether a file that is open anywhere, even for reading, is not replaced
// (Windows). A run then holds no file open, not even one named twice,
// while another is put in its place. A file it holds open is held against
// other runs by that alone, with no lock to take. The run's shape is
// chosen by this before any directory is opened.
extern const bool OPEN_FILE_HOLDS_OFF_REPLACEMENT;

// Takes this process's exclusive lock of the open file without waiting,
// held until the file is closed: ERROR_BUSY where another process holds a
// lock of it. None where the file system keeps no such locks. Only where
// OPEN_FILE_HOLDS_OFF_REPLACEMENT does not hold: the system has no such
// lock where it does.
Error file_try_lock(FileHandle handle);

// Whether another opener holds the exclusive lock of the open file, as a
// live run holds its temporary file. Asked with a shared lock, taken and
// let go at once, which keeps out no other opener that asks the same.
// False where the file system keeps no such locks, and on Windows, where a
// run's temporary file cannot be opened at all.
bool file_is_locked(FileHandle handle);
