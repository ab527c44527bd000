// The temporary file on POSIX systems.
//
// On Linux the file is made without a name (O_TMPFILE) in the directory
// of the file it replaces, relative to that directory's descriptor. It is
// linked under the shared name only when it is complete, has the file's
// access and is on the disk, and renamed over the file at once: runs that
// convert files of one directory take turns only between that link and
// that rename. Where the file system makes no unnamed file (FUSE, NFS, an
// old kernel) it is created under the shared name and locked, and the runs
// take turns with it from its creation to its rename.
//
// A run that finds the shared name taken waits, for a bounded time, for
// the lock of the file there. Once it has the lock, the file is a
// leftover of a killed run if it still has the name; it is removed while
// locked, and the name tried again.
#include "platform/temp_file.h"

#include "platform/drive.h"
#include "platform/error.h"
#include "platform/file_access.h"
#include "calls.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long a held shared name is waited for. Another user's run holds it
// for the instant between a link and a rename, and no longer. A run of
// the same user may hold it while it converts a file (where files are made
// under the name): it is waited for as long as its file grows or changes,
// and for a while after that, but never without end.
constexpr auto FOREIGN_WAIT = std::chrono::milliseconds(100);
constexpr auto STILL_WAIT = std::chrono::seconds(2);
constexpr auto LONGEST_WAIT = std::chrono::minutes(10);
constexpr auto FIRST_STEP = std::chrono::microseconds(20);
constexpr auto LONGEST_STEP = std::chrono::milliseconds(5);

int dir_fd(const TempFile& temp) { return fd_of(temp.directory->handle); }

bool same_inode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the open file has visibly moved on since `seen` (which it
// becomes): written, truncated or changed in its status.
bool moved_on(int fd, struct stat* seen)
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        return false;
    bool moved = now.st_size != seen->st_size || now.st_mtim.tv_sec != seen->st_mtim.tv_sec
        || now.st_mtim.tv_nsec != seen->st_mtim.tv_nsec || now.st_ctim.tv_sec != seen->st_ctim.tv_sec
        || now.st_ctim.tv_nsec != seen->st_ctim.tv_nsec;
    *seen = now;
    return moved;
}

// Locks the file `fd` (status `st`) that another run may hold, waiting
// for a bounded time: EBUSY when it is held longer.
Error lock_in_turn(int fd, struct stat st)
{
    bool own = st.st_uid == geteuid();
    auto start = Clock::now();
    auto last_move = start;
    auto step = std::chrono::duration_cast<Clock::duration>(FIRST_STEP);
    for (;;) {
        Error error = error_of_call(retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }));
        if (error.number != EWOULDBLOCK)
            return error;
        std::this_thread::sleep_for(step);
        if (step < LONGEST_STEP)
            step *= 2;
        auto now = Clock::now();
        if (own && moved_on(fd, &st))
            last_move = now;
        if (now - last_move > (own ? Clock::duration(STILL_WAIT) : Clock::duration(FOREIGN_WAIT))
            || now - start > LONGEST_WAIT)
            return Error(EBUSY);
    }
}

// Whether the file `st` under the shared name of `dir`, which has other
// names, leaves it within the time another user's run is waited for: a
// file with other names that a run's exchange has just put there, for
// the instant before it is removed.
bool goes_soon(int dir, const struct stat& st)
{
    auto start = Clock::now();
    auto step = std::chrono::duration_cast<Clock::duration>(FIRST_STEP);
    for (;;) {
        struct stat now;
        if (fstatat(dir, TEMP_FILE_NAME, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(now, st))
            return true;
        if (Clock::now() - start > FOREIGN_WAIT)
            return false;
        std::this_thread::sleep_for(step);
        if (step < LONGEST_STEP)
            step *= 2;
    }
}

// Opens what is under the shared name of `dir`, never through a link:
// with write access for a lock that also holds on NFS; read access will do
// for the local lock where a leftover is read-only.
Error open_temp_name(int dir, int* fd)
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    *fd = openat(dir, TEMP_FILE_NAME, O_RDWR | flags);
    Error error = error_of_call(*fd);
    if (error.number == EACCES) {
        *fd = openat(dir, TEMP_FILE_NAME, O_RDONLY | flags);
        error = error_of_call(*fd);
    }
    return error;
}

// Removes the entry `name` of `dir`: none where it is gone already.
Error remove_entry(int dir, const char* name)
{
    Error error = error_of_call(unlinkat(dir, name, 0));
    return error.number == ENOENT ? Error() : error;
}

// The entry under the shared name of `dir` that a create or a link found:
// waits until no live run holds it, then removes it if it is still there.
// None when the name may be tried again; the error where the entry stays.
Error take_over(int dir)
{
    int fd = -1;
    if (Error error = open_temp_name(dir, &fd); error.failed()) {
        int e = error.number;
        if (e == ENOENT)
            return Error();     // gone meanwhile
        if (e == ELOOP || e == EISDIR || e == ENXIO || e == ENODEV || e == ETXTBSY)
            return Error(EEXIST);   // a symbolic link, a directory, a socket or device
        return error;
    }
    struct stat st;
    Error error;
    if (fstat(fd, &st) != 0) {
        error = system_error();
    } else if (st.st_nlink == 0) {
        // Removed meanwhile: a file a run replaced.
    } else if (!S_ISREG(st.st_mode) || (st.st_nlink != 1 && !goes_soon(dir, st))) {
        // No run's temporary file: that has this one name alone, and so
        // has what a run's exchange puts under it, but for an instant. A
        // link to some other file (another user's, say, whose owner the
        // lock would be taken for) is never waited for, locked or removed.
        error = Error(EEXIST);
    } else if (st.st_nlink != 1) {
        // Gone from the name in an instant: tried again.
    } else if (error = lock_in_turn(fd, st); error.ok()) {
        // No run holds it now. Only if the name still is this file is it a
        // leftover; otherwise its run has renamed or removed it.
        struct stat named;
        if (fstatat(dir, TEMP_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) != 0) {
            error = system_error();
            if (error.number == ENOENT)
                error = Error();
        } else if (same_inode(named, st)) {
            error = remove_entry(dir, TEMP_FILE_NAME);
        }
    }
    close(fd);
    return error;
}

// A leftover of a killed run under the shared name of `dir`, removed at
// once: a regular file of this one name that nobody holds locked. One
// that a live run holds is left to it, never waited for.
void reclaim(int dir)
{
    struct stat st;
    if (fstatat(dir, TEMP_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return;
    int fd = -1;
    if (open_temp_name(dir, &fd).failed())
        return;
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) == 0 && same_inode(held, st) && held.st_nlink == 1
        && retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0
        && fstatat(dir, TEMP_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(named, held))
        (void)unlinkat(dir, TEMP_FILE_NAME, 0);
    close(fd);
}

// Makes the new file `fd` this run's: its status noted. It is the
// temporary file's from here on, also when this fails, and then goes.
Error take_new(int fd, TempFile* temp)
{
    temp->handle = fd;
    Error error = file_status(fd, &temp->status);
    if (error.failed())
        (void)temp_file_discard(*temp);
    return error;
}

// The process's file mode mask, changed for a named file's creation alone.
std::mutex mask_mutex;

// Runs `create` with a umask that leaves the new file 0600, so that a
// named file is the user's to open, and nobody else's, from its first
// instant: another run of the user may have to open it to wait for it.
// The new descriptor in `*fd`.
template <typename Create>
Error open_private(Create create, int* fd)
{
    std::lock_guard<std::mutex> hold(mask_mutex);
    mode_t mask = umask(S_IRWXG | S_IRWXO);
    *fd = retry_on_eintr(create);
    Error error = error_of_call(*fd);
    umask(mask);
    return error;
}

// Creates the file without a name in `dir`, in `*fd`. `*refused`: the file
// system makes none.
Error create_unnamed(int dir, int* fd, bool* refused)
{
#ifdef O_TMPFILE
    // Nobody can open it until it is linked, and by then it has the
    // access of the file it replaces: no access of its own to set first.
    *fd = retry_on_eintr([&] { return openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, PRIVATE_MODE); });
    Error error = error_of_call(*fd);
    // Refused by the file system, or an old kernel that takes the flag
    // for a directory open.
    int e = error.number;
    *refused = e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS;
    return error;
#else
    (void)dir;
    *fd = -1;
    *refused = true;
    return Error(EOPNOTSUPP);
#endif
}

// Creates the shared name of `dir` for this run alone, waiting for a live
// run that holds it and removing a leftover.
Error create_named(int dir, TempFile* temp)
{
    for (;;) {
        int fd = -1;
        Error error = open_private([&] {
            return openat(dir, TEMP_FILE_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          PRIVATE_MODE);
        }, &fd);
        if (error.failed()) {
            if (error.number != EEXIST)
                return error;
            if (Error taken = take_over(dir); taken.failed())
                return taken;
            continue;
        }
        // Another run may have taken the new file for a leftover before it
        // was locked, and removed it: once locked, it must still have its
        // name. Nothing but its owner renames it. Where a file system lets
        // others open it (FAT through FUSE keeps no owners), another may
        // hold its lock: that is waited for a bounded time too.
        struct stat st {};
        bool made = fstat(fd, &st) == 0;
        if (!made)
            error = system_error();
        if (error.ok())
            error = file_make_private(fd);
        if (error.ok())
            error = lock_in_turn(fd, st);
        if (error.ok() && fstat(fd, &st) != 0)
            error = system_error();
        if (error.ok() && st.st_nlink > 0) {
            temp->named = true;
            return take_new(fd, temp);
        }
        // Not to be had: the file made goes again, unless another run has
        // put its own there since.
        struct stat now;
        if (error.failed() && made && fstatat(dir, TEMP_FILE_NAME, &now, AT_SYMLINK_NOFOLLOW) == 0
            && same_inode(now, st))
            (void)unlinkat(dir, TEMP_FILE_NAME, 0);
        close(fd);
        if (error.failed())
            return error;
    }
}

// Links the unnamed file `fd` under the shared name of `dir`.
Error link_unnamed(int fd, int dir)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    Error error = error_of_call(linkat(AT_FDCWD, path, dir, TEMP_FILE_NAME, AT_SYMLINK_FOLLOW));
#ifdef AT_EMPTY_PATH
    if (error.number == ENOENT)     // no /proc: the system's own way, where allowed
        error = error_of_call(linkat(fd, "", dir, TEMP_FILE_NAME, AT_EMPTY_PATH));
#endif
    return error;
}

// Whether the entry `name` of `dir` is the file `inode` of `device`, in
// `*is`; the error where that cannot be told.
Error entry_is(int dir, const char* name, std::uint64_t device, std::uint64_t inode, bool* is)
{
    struct stat now;
    *is = false;
    if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return system_error();
    *is = now.st_dev == device && now.st_ino == inode;
    return Error();
}

// Whether the shared name of the temporary file's directory is still this
// file, in `*named` (not where it is gone); the error where that cannot be
// told.
Error still_named(const TempFile& temp, bool* named)
{
    Error error = entry_is(dir_fd(temp), TEMP_FILE_NAME, temp.status.device, temp.status.inode, named);
    return error.number == ENOENT ? Error() : error;
}

// Whether the file `fd` is as it was read (`read`): unchanged_file, in
// `*same`. The error where that cannot be told.
Error as_read(int fd, const FileStatus& read, bool* same)
{
    FileStatus now;
    *same = false;
    if (Error error = file_status(fd, &now); error.failed())
        return error;
    *same = unchanged_file(read, now);
    return Error();
}

// Whether `now` is the file read (`read`) with the same size, time of
// modification, access rights and owner: its change time aside, which an
// exchange of names sets.
bool as_read(const FileStatus& now, const FileStatus& read)
{
    return same_file(read, now) && now.size == read.size && same_time(now.modified, read.modified)
        && now.permissions == read.permissions && now.owner == read.owner && now.group == read.group;
}

// Puts the named file in the place of `base` by exchanging the two names:
// the file it replaces is then under the shared name, still held open by
// the caller, and is checked to be the file read (`read`), with nothing
// written to it since. A write that landed before the exchange shows in
// it; one after it went to a file that no longer had the name. Where it
// changed, or where what came from `base` is another file, the two are
// exchanged back: ERROR_BUSY. Else the replaced file goes from the shared
// name; where that fails, `*left` is the error and it stays there, while
// the file is in place all the same. 1 where it is in place; 0 where it is
// not, with `*error`; -1 where the file system exchanges no names: the
// caller renames.
int exchange_into_place(TempFile& temp, const char* base, const FileStatus& read, Error* left, Error* error)
{
#ifdef RENAME_EXCHANGE
    int dir = dir_fd(temp);
    if (Error exchanged = error_of_call(renameat2(dir, TEMP_FILE_NAME, dir, base, RENAME_EXCHANGE));
        exchanged.failed()) {
        int e = exchanged.number;
        if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
            *error = exchanged;
            return 0;
        }
        temp.directory->exchanges_names = false;
        return -1;
    }
    temp.named = false;
    // In a directory where others may put files, another file may have
    // been put under the shared name in the instant before the exchange.
    // What came from `base` is looked at under the shared name: where it
    // is the file read, that is the status of the file held open too.
    bool ours = true;
    if (temp.directory->shared)
        *error = entry_is(dir, base, temp.status.device, temp.status.inode, &ours);
    FileStatus came;
    if (error->ok() && ours)
        *error = file_entry_status(*temp.directory, TEMP_FILE_NAME, &came);
    if (error->ok() && (!ours || !same_file(came, read) || !as_read(came, read)))
        *error = Error(EBUSY);
    if (error->ok()) {
        *left = remove_entry(dir, TEMP_FILE_NAME);
        return 1;
    }
    // Back as it was: the file under its name, this one under the shared
    // name, for its discard; unless it was written while it had the
    // file's name (its time is no longer the one it was given), which a
    // writer may have taken for landed: then it stays, and is reported.
    struct stat now;
    if (renameat2(dir, TEMP_FILE_NAME, dir, base, RENAME_EXCHANGE) != 0)
        *left = system_error();     // the file's own under the shared name now
    else if (fstat(fd_of(temp.handle), &now) != 0)
        *left = system_error();
    else if (now.st_mtim.tv_sec != read.modified.seconds || now.st_mtim.tv_nsec != read.modified.nanoseconds)
        *left = Error(EBUSY);
    else
        temp.named = true;
    return 0;
#else
    (void)temp;
    (void)base;
    (void)read;
    (void)left;
    (void)error;
    return -1;
#endif
}

} // namespace

bool may_be_temp_file_name(const char* base)
{
    return temp_file_name_in_any_case(base, std::strlen(base));
}

bool is_temp_file_name(const Directory& directory, const char* base)
{
    if (std::strcmp(base, TEMP_FILE_NAME) == 0)
        return true;
    if (!may_be_temp_file_name(base))
        return false;
    // In other letters: the same entry only where the file system looks
    // names up without regard to case, as FAT does (also through FUSE).
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_of(directory.handle));
    char type[32];
    return drive_file_system_name(directory.device, path, type, sizeof type) == 0 && std::strcmp(type, "FAT") == 0;
}

Error temp_file_create(Directory& directory, TempMaking making, TempFile* temp)
{
    temp->directory = &directory;
    temp->named = false;
    int dir = fd_of(directory.handle);
    if (making == TempMaking::Named)
        return create_named(dir, temp);
    int fd = -1;
    bool refused = !directory.makes_unnamed_files;
    Error error = refused ? Error(EOPNOTSUPP) : create_unnamed(dir, &fd, &refused);
    if (error.ok()) {
        if (error = take_new(fd, temp); error.failed())
            return error;
        // Locked while nobody can see it yet, off the way of its rename.
        error = error_of_call(retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }));
        if (error.failed())
            (void)temp_file_discard(*temp);
        return error;
    }
    if (refused)
        directory.makes_unnamed_files = false;
    return error;
}

Error temp_file_flush(TempFile& temp)
{
    return error_of_call(retry_on_eintr([&] { return fsync(fd_of(temp.handle)); }));
}

Error temp_file_name(TempFile& temp, const FileStatus* held)
{
    if (temp.named)
        return Error();     // made under it
    int fd = fd_of(temp.handle);
    int dir = dir_fd(temp);
    if (held != nullptr) {
        // This run's own file, which has a name of its own too, is under
        // the name, and this run holds it: it goes from this name alone.
        struct stat st;
        if (fstatat(dir, TEMP_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held->device
            && st.st_ino == held->inode && unlinkat(dir, TEMP_FILE_NAME, 0) != 0)
            return system_error();
    }
    for (;;) {
        Error error = link_unnamed(fd, dir);
        if (error.ok()) {
            temp.named = true;
            return error;
        }
        if (error.number != EEXIST)
            return error;
        if (Error taken = take_over(dir); taken.failed())
            return taken;
    }
}

Error temp_file_keep(TempFile& temp, const char* base, const FileStatus& read, FileHandle* replaced, Error* left)
{
    *left = Error();
    int dir = dir_fd(temp);
    if (std::strcmp(base, TEMP_FILE_NAME) == 0)
        return Error(EEXIST);   // the one entry no file of this name replaces
    Error error;
    int exchanged = temp.directory->exchanges_names ? exchange_into_place(temp, base, read, left, &error) : -1;
    if (exchanged == 0)
        return error;
    if (exchanged < 0) {
        // Where names cannot be exchanged, the file it replaces is checked
        // just before: as it was read, and still under its name; in a
        // directory where others may put files, this one still under the
        // shared name. That narrows the instant in which another could
        // come between to a few.
        bool same = false;
        error = as_read(fd_of(*replaced), read, &same);
        if (error.ok() && same)
            error = entry_is(dir, base, read.device, read.inode, &same);
        if (error.ok() && same && temp.directory->shared)
            error = still_named(temp, &same);
        if (error.ok() && !same)
            error = Error(EBUSY);
        if (error.failed())
            return error;
        if (renameat(dir, TEMP_FILE_NAME, dir, base) != 0)
            return system_error();
    }
    temp.named = false;
    // A file system that stamps the time as it renames or lets go of a
    // file is given it again, on the file still open.
    if (temp.directory->times_stamped_on_release)
        (void)file_set_times(temp.handle, read.modified);
    close(fd_of(temp.handle));
    temp.handle = INVALID_FILE_HANDLE;
    return Error();
}

void temp_file_reclaim(const Directory& directory)
{
    reclaim(fd_of(directory.handle));
}

Error temp_file_discard(TempFile& temp)
{
    Error error;
    if (temp.named) {
        // Only its own name: another run's file may be there by now.
        bool named = false;
        error = still_named(temp, &named);
        if (error.ok() && named)
            error = remove_entry(dir_fd(temp), TEMP_FILE_NAME);
    }
    temp.named = false;
    if (temp.handle != INVALID_FILE_HANDLE)
        (void)close(fd_of(temp.handle));
    temp.handle = INVALID_FILE_HANDLE;
    return error;
}
