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
// A run that finds the shared name taken waits for the lock of the file
// there, as waiting.h has it. Once it has the lock, the file is a leftover
// of a killed run if it still has the name; it is removed while locked,
// and the name tried again.
#include "platform/temp_file.h"

#include "platform/drive.h"
#include "platform/error.h"
#include "platform/file_access.h"
#include "platform/waiting.h"
#include "calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int dir_fd(const TempFile& temp) { return fd_of(temp.directory->handle); }

// Locks the file `fd`, seen as `seen`, that another run may hold, waiting
// for it as long as its holder is waited for: EBUSY when it is held longer.
// Another user's run holds it only for the instant between a link and a
// rename; a run of the same user may hold it while it converts a file
// (where files are made under the name), and is seen to move on.
bool lock_after_holder(int fd, FileStatus seen)
{
    bool own = seen.owner == static_cast<std::int64_t>(geteuid());
    HolderWait wait = start_wait(own ? STILL_WAIT : INSTANT_WAIT);
    for (;;) {
        if (retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0)
            return true;
        if (errno != EWOULDBLOCK)
            return false;
        bool moved = false;
        FileStatus now;
        if (own && file_status(fd, &now)) {
            moved = !unchanged_file(seen, now);
            seen = now;
        }
        if (!keep_waiting(wait, moved)) {
            errno = EBUSY;
            return false;
        }
    }
}

// Whether the file `file` under the shared name of `directory`, which has
// other names, leaves it within the time such a file is waited for: a file
// with other names that a run's exchange has just put there, for the
// instant before it is removed.
bool goes_soon(const Directory& directory, const FileStatus& file)
{
    HolderWait wait = start_wait(INSTANT_WAIT);
    for (;;) {
        FileStatus now;
        if (!file_entry_status(directory, TEMP_FILE_NAME, &now) || !same_file(now, file))
            return true;
        if (!keep_waiting(wait, false))
            return false;
    }
}

// Opens what is under the shared name of `dir`, never through a link:
// with write access for a lock that also holds on NFS; read access will do
// for the local lock where a leftover is read-only.
int open_temp_name(int dir)
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dir, TEMP_FILE_NAME, O_RDWR | flags);
    if (fd < 0 && errno == EACCES)
        fd = openat(dir, TEMP_FILE_NAME, O_RDONLY | flags);
    return fd;
}

// The entry under the shared name of `directory` that a create or a link
// found: waits until no live run holds it, then removes it if it is still
// there. True when the name may be tried again; false with errno set when
// the entry stays.
bool take_over(const Directory& directory)
{
    int dir = fd_of(directory.handle);
    int fd = open_temp_name(dir);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;        // gone meanwhile
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == ENODEV || errno == ETXTBSY)
            errno = EEXIST;     // a symbolic link, a directory, a socket or device
        return false;
    }
    FileStatus st;
    bool retry = false;
    if (!file_status(fd, &st)) {
        retry = false;
    } else if (st.links == 0) {
        retry = true;           // removed meanwhile: a file a run replaced
    } else if (!st.is_regular || (st.links != 1 && !goes_soon(directory, st))) {
        // No run's temporary file: that has this one name alone, and so
        // has what a run's exchange puts under it, but for an instant. A
        // link to some other file (another user's, say, whose owner the
        // lock would be taken for) is never waited for, locked or removed.
        errno = EEXIST;
    } else if (st.links != 1) {
        retry = true;
    } else if (lock_after_holder(fd, st)) {
        // No run holds it now. Only if the name still is this file is it a
        // leftover; otherwise its run has renamed or removed it.
        FileStatus named;
        if (!file_entry_status(directory, TEMP_FILE_NAME, &named))
            retry = errno == ENOENT;
        else
            retry = !same_file(named, st) || unlinkat(dir, TEMP_FILE_NAME, 0) == 0 || errno == ENOENT;
    }
    KeepErrno keep;
    close(fd);
    return retry;
}

// Makes the new file `fd` this run's: its status noted. It is the
// temporary file's from here on, also when this fails.
bool take_new(int fd, TempFile* temp)
{
    temp->handle = fd;
    return file_status(fd, &temp->status);
}

// The process's file mode mask, changed for a named file's creation alone.
std::mutex mask_mutex;

// Runs `create` with a umask that leaves the new file 0600, so that a
// named file is the user's to open, and nobody else's, from its first
// instant: another run of the user may have to open it to wait for it.
template <typename Create>
int open_private(Create create)
{
    std::lock_guard<std::mutex> hold(mask_mutex);
    mode_t mask = umask(S_IRWXG | S_IRWXO);
    int fd = retry_on_eintr(create);
    KeepErrno keep;
    umask(mask);
    return fd;
}

// Creates the file without a name in `dir`: -1 with errno set,
// ERROR_NEEDS_NAME where that file system makes none.
int create_unnamed(int dir)
{
#ifdef O_TMPFILE
    // Nobody can open it until it is linked, and by then it has the
    // access of the file it replaces: no access of its own to set first.
    int fd = retry_on_eintr([&] { return openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, PRIVATE_MODE); });
    // Refused by the file system, or an old kernel that takes the flag
    // for a directory open.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS))
        errno = ERROR_NEEDS_NAME;
    return fd;
#else
    (void)dir;
    errno = ERROR_NEEDS_NAME;
    return -1;
#endif
}

// Creates the shared name of `directory` for this run alone, waiting for a
// live run that holds it and removing a leftover.
bool create_named(const Directory& directory, TempFile* temp)
{
    int dir = fd_of(directory.handle);
    for (;;) {
        int fd = open_private([&] {
            return openat(dir, TEMP_FILE_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          PRIVATE_MODE);
        });
        if (fd < 0) {
            if (errno != EEXIST || !take_over(directory))
                return false;
            continue;
        }
        // Another run may have taken the new file for a leftover before it
        // was locked, and removed it: once locked, it must still have its
        // name. Nothing but its owner renames it. Where a file system lets
        // others open it (FAT through FUSE keeps no owners), another may
        // hold its lock: that is waited for a bounded time too.
        FileStatus st;
        bool made = file_status(fd, &st);
        int named = -1;
        if (made && file_make_private(fd) && lock_after_holder(fd, st) && file_status(fd, &st))
            named = st.links > 0 ? 1 : 0;
        if (named > 0) {
            temp->named = true;
            if (take_new(fd, temp))
                return true;
            temp_file_discard(*temp);
            return false;
        }
        KeepErrno keep;
        // Not to be had: the file made goes again, unless another run has
        // put its own there since.
        FileStatus now;
        if (named < 0 && made && file_entry_status(directory, TEMP_FILE_NAME, &now) && same_file(now, st))
            (void)unlinkat(dir, TEMP_FILE_NAME, 0);
        close(fd);
        if (named < 0)
            return false;
    }
}

// Links the unnamed file `fd` under the shared name of `dir`.
bool link_unnamed(int fd, int dir)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, dir, TEMP_FILE_NAME, AT_SYMLINK_FOLLOW) == 0)
        return true;
#ifdef AT_EMPTY_PATH
    if (errno == ENOENT)    // no /proc: the system's own way, where allowed
        return linkat(fd, "", dir, TEMP_FILE_NAME, AT_EMPTY_PATH) == 0;
#endif
    return false;
}

// Whether the entry `name` of `dir` is the file `inode` of `device`: 1 if
// so, 0 if not, -1 with errno set where that cannot be told.
int entry_is(int dir, const char* name, std::uint64_t device, std::uint64_t inode)
{
    struct stat now;
    if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return now.st_dev == device && now.st_ino == inode ? 1 : 0;
}

// Whether the shared name of the temporary file's directory is still this
// file: 1 if so, 0 if not or if it is gone, -1 with errno set if that
// cannot be told.
int still_named(const TempFile& temp)
{
    int named = entry_is(dir_fd(temp), TEMP_FILE_NAME, temp.status.device, temp.status.inode);
    return named < 0 && errno == ENOENT ? 0 : named;
}

// Whether the file `fd` is as it was read (`read`): unchanged_file. 1 if
// so, 0 if not, -1 with errno set where that cannot be told.
int as_read(int fd, const FileStatus& read)
{
    FileStatus now;
    if (!file_status(fd, &now))
        return -1;
    return unchanged_file(read, now) ? 1 : 0;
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
// the file is in place all the same. -1 where the file system exchanges
// no names: the caller renames.
int exchange_into_place(TempFile& temp, const char* base, const FileStatus& read, int* left)
{
#ifdef RENAME_EXCHANGE
    int dir = dir_fd(temp);
    if (renameat2(dir, TEMP_FILE_NAME, dir, base, RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return 0;
        temp.directory->exchanges_names = false;
        return -1;
    }
    temp.named = false;
    int error = 0;
    // In a directory where others may replace entries, another file may
    // have been put under the shared name in the instant before the
    // exchange. What came from `base` is looked at under the shared name:
    // where it is the file read, that is the status of the file held open
    // too.
    int ours = temp.directory->others_may_replace_entries
        ? entry_is(dir, base, temp.status.device, temp.status.inode) : 1;
    FileStatus came;
    if (ours < 0 || (ours > 0 && !file_entry_status(*temp.directory, TEMP_FILE_NAME, &came)))
        error = errno;
    else if (ours == 0 || !same_file(came, read) || !as_read(came, read))
        error = EBUSY;
    if (error == 0) {
        if (unlinkat(dir, TEMP_FILE_NAME, 0) != 0 && errno != ENOENT)
            *left = errno;
        return 1;
    }
    // Back as it was: the file under its name, this one under the shared
    // name, for its discard; unless it was written while it had the
    // file's name (its time is no longer the one it was given), which a
    // writer may have taken for landed: then it stays, and is reported.
    if (renameat2(dir, TEMP_FILE_NAME, dir, base, RENAME_EXCHANGE) != 0) {
        *left = errno;      // the file's own under the shared name now
    } else {
        struct stat now;
        if (fstat(fd_of(temp.handle), &now) != 0)
            *left = errno;
        else if (now.st_mtim.tv_sec != read.modified.seconds || now.st_mtim.tv_nsec != read.modified.nanoseconds)
            *left = EBUSY;
        else
            temp.named = true;
    }
    errno = error;
    return 0;
#else
    (void)temp;
    (void)base;
    (void)read;
    (void)left;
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

bool temp_file_create(Directory& directory, TempFile* temp)
{
    temp->directory = &directory;
    temp->named = false;
    if (!directory.makes_unnamed_files)
        return create_named(directory, temp);
    int fd = create_unnamed(fd_of(directory.handle));
    if (fd < 0) {
        if (errno == ERROR_NEEDS_NAME)
            directory.makes_unnamed_files = false;
        return false;
    }
    // Locked while nobody can see it yet, off the way of its rename.
    if (take_new(fd, temp) && retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0)
        return true;
    temp_file_discard(*temp);
    return false;
}

bool temp_file_flush(TempFile& temp)
{
    return retry_on_eintr([&] { return fsync(fd_of(temp.handle)); }) == 0;
}

bool temp_file_name(TempFile& temp, const FileStatus* held)
{
    if (temp.named)
        return true;    // made under it
    int fd = fd_of(temp.handle);
    int dir = dir_fd(temp);
    if (held != nullptr) {
        // This run's own file, which has a name of its own too, is under
        // the name, and this run holds it: it goes from this name alone.
        FileStatus st;
        if (file_entry_status(*temp.directory, TEMP_FILE_NAME, &st) && same_file(st, *held)
            && unlinkat(dir, TEMP_FILE_NAME, 0) != 0)
            return false;
    }
    for (;;) {
        if (link_unnamed(fd, dir)) {
            temp.named = true;
            return true;
        }
        if (errno != EEXIST || !take_over(*temp.directory))
            return false;
    }
}

bool temp_file_keep(TempFile& temp, const char* base, const FileStatus& read, FileHandle replaced, int* left)
{
    *left = 0;
    int dir = dir_fd(temp);
    if (std::strcmp(base, TEMP_FILE_NAME) == 0) {
        errno = EEXIST;     // the one entry no file of this name replaces
        return false;
    }
    int exchanged = temp.directory->exchanges_names
        ? exchange_into_place(temp, base, read, left) : -1;
    if (exchanged == 0)
        return false;
    if (exchanged < 0) {
        // Where names cannot be exchanged, the file it replaces is checked
        // just before: as it was read, and still under its name; in a
        // directory where others may replace entries, this one still under
        // the shared name. That narrows the instant in which another could
        // come between to a few.
        int same = as_read(fd_of(replaced), read);
        if (same > 0)
            same = entry_is(dir, base, read.device, read.inode);
        if (same > 0 && temp.directory->others_may_replace_entries)
            same = still_named(temp);
        if (same <= 0) {
            if (same == 0)
                errno = EBUSY;
            return false;
        }
        if (renameat(dir, TEMP_FILE_NAME, dir, base) != 0)
            return false;
    }
    temp.named = false;
    // A file system that stamps the time as it renames or lets go of a
    // file is given it again, on the file still open.
    if (temp.directory->times_stamped_on_release)
        (void)file_set_times(temp.handle, read.modified);
    close(fd_of(temp.handle));
    temp.handle = INVALID_FILE_HANDLE;
    return true;
}

void temp_file_reclaim(const Directory& directory)
{
    // Without waiting: a file that a live run holds is left to it.
    FileStatus st;
    if (!file_entry_status(directory, TEMP_FILE_NAME, &st) || !st.is_regular || st.links != 1)
        return;
    int dir = fd_of(directory.handle);
    int fd = open_temp_name(dir);
    if (fd < 0)
        return;
    FileStatus held;
    FileStatus named;
    if (file_status(fd, &held) && same_file(held, st) && held.links == 1
        && retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0
        && file_entry_status(directory, TEMP_FILE_NAME, &named) && same_file(named, held))
        (void)unlinkat(dir, TEMP_FILE_NAME, 0);
    close(fd);
}

bool temp_file_discard(TempFile& temp)
{
    bool removed = true;
    if (temp.named) {
        // Only its own name: another run's file may be there by now.
        int named = still_named(temp);
        removed = named == 0 || (named > 0 && (unlinkat(dir_fd(temp), TEMP_FILE_NAME, 0) == 0 || errno == ENOENT));
    }
    KeepErrno keep;
    temp.named = false;
    if (temp.handle != INVALID_FILE_HANDLE)
        (void)close(fd_of(temp.handle));
    temp.handle = INVALID_FILE_HANDLE;
    return removed;
}
