// The temporary file on POSIX systems.
//
// On Linux the file is made without a name (O_TMPFILE) in the directory
// of the file it replaces, relative to that directory's descriptor. It is
// linked under the shared name only when it is complete, has the file's
// access and is on the disk. It is then renamed over the file at once. So
// runs that convert files of one directory take turns only between that
// link and that rename. Where the file system makes no unnamed file (FUSE,
// NFS, an old kernel), it is created under the shared name and locked, and
// the runs take turns with it from its creation to its rename.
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
#include <sys/stat.h>
#include <unistd.h>

namespace {

int dir_fd(const TempFile& temp) { return fd_of(temp.directory->handle); }

// Locks the file `fd`, seen as `seen`, that another run may hold, waiting
// for it as long as its holder is waited for: EBUSY when it is held longer.
// Another user's run holds it only for the instant between a link and a
// rename. A run of the same user may hold it while it converts a file,
// where files are made under the name, and is seen to move on.
Error lock_after_holder(int fd, FileStatus seen)
{
    bool own = seen.owner == static_cast<std::int64_t>(geteuid());
    HolderWait wait = start_wait(own ? STILL_WAIT : INSTANT_WAIT);
    for (;;) {
        Error error = lock_at_once(fd);
        if (error.number != EWOULDBLOCK)
            return error;
        bool moved = false;
        FileStatus now;
        if (own && file_status(fd, &now).ok()) {
            moved = !unchanged_file(seen, now);
            seen = now;
        }
        if (!keep_waiting(wait, moved))
            return Error(EBUSY);
    }
}

// Whether the file `file` under the shared name of `directory`, which has
// other names, leaves it within the time such a file is waited for. A
// run's exchange puts such a file there for the instant before it is
// removed.
bool goes_soon(const Directory& directory, const FileStatus& file)
{
    HolderWait wait = start_wait(INSTANT_WAIT);
    for (;;) {
        FileStatus now;
        if (file_entry_status(directory, TEMP_FILE_NAME, &now).failed() || !same_file(now, file))
            return true;
        if (!keep_waiting(wait, false))
            return false;
    }
}

// Whether the file `file`, found under the shared name of `directory` with
// nobody's lock, is still there an instant later. A run's exchange puts
// there, for that instant, the file another run had put in the place of
// the one it converts, before it exchanges the two back. One look, after
// the pause: a run makes as many calls whatever the timing.
bool stays_an_instant(const Directory& directory, const FileStatus& file)
{
    std::this_thread::sleep_for(INSTANT_WAIT);
    FileStatus now;
    return file_entry_status(directory, TEMP_FILE_NAME, &now).ok() && same_file(now, file);
}

// Opens what is under the shared name of `dir` where it is a regular file,
// never anything else. Write access gives a lock that also holds on NFS.
// Read access will do for the local lock where a leftover is read-only.
// Anyone may have put anything there, so it is reached as itself first.
Error open_temp_name(int dir, int* fd)
{
    Error error = open_regular(dir, TEMP_FILE_NAME, O_RDWR, true, fd);
    if (error.number == EACCES)
        error = open_regular(dir, TEMP_FILE_NAME, O_RDONLY, true, fd);
    return error;
}

Error remove_entry(int dir, const char* name)
{
    Error error = error_of_call(unlinkat(dir, name, 0));
    return error.number == ENOENT ? Error() : error;
}

// The entry under the shared name of `directory` that a create or a link
// found: waits until no live run holds it, then removes it if it is still
// there. None when the name may be tried again; the error where the entry
// stays.
Error take_over(const Directory& directory)
{
    int dir = fd_of(directory.handle);
    int fd = -1;
    if (Error error = open_temp_name(dir, &fd); error.failed()) {
        int e = error.number;
        if (e == ENOENT)
            return Error();     // gone meanwhile
        if (e == ELOOP || e == EISDIR || e == ERROR_NOT_REGULAR_FILE || e == ERROR_BUSY || e == ETXTBSY)
            return Error(EEXIST);   // a link, a directory, a FIFO, socket or device, a running program
        return error;
    }
    FileStatus st;
    Error error = file_status(fd, &st);
    if (error.failed() || st.links == 0) {
        // Where it was removed meanwhile, a file a run replaced: tried
        // again.
    } else if (!st.is_regular || (st.links != 1 && !goes_soon(directory, st))) {
        // No run's temporary file: that has this one name alone, and so
        // has what a run's exchange puts under it, but for an instant. A
        // link to some other file (another user's, say, whose owner the
        // lock would be taken for) is never waited for, locked or removed.
        error = Error(EEXIST);
    } else if (st.links != 1) {
        // Gone from the name in an instant: tried again.
    } else if (error = lock_after_holder(fd, st); error.ok()) {
        // No run holds it now. Only if the name still is this file is it a
        // leftover; otherwise its run has renamed or removed it. Where only
        // this user and root may rename entries, it must stay so for an
        // instant too. Where others may, they could keep putting files
        // there without end: it is taken at once.
        FileStatus named;
        error = file_entry_status(directory, TEMP_FILE_NAME, &named);
        if (error.number == ENOENT)
            error = Error();
        else if (error.ok() && same_file(named, st)
                 && (directory.others_may_replace_entries || stays_an_instant(directory, st)))
            error = remove_entry(dir, TEMP_FILE_NAME);
    }
    close(fd);
    return error;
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

// Held while the process's file mode mask is changed, which is only for a
// named file's creation.
std::mutex mask_mutex;

// Runs `create` with a umask that leaves the new file 0600. A named file
// is then the user's to open, and nobody else's, from its first instant:
// another run of the user may have to open it to wait for it. The new
// descriptor in `*fd`.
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

// Creates the shared name of `directory` for this run alone, waiting for a
// live run that holds it and removing a leftover.
Error create_named(const Directory& directory, TempFile* temp)
{
    int dir = fd_of(directory.handle);
    for (;;) {
        int fd = -1;
        Error error = open_private([&] {
            return openat(dir, TEMP_FILE_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          PRIVATE_MODE);
        }, &fd);
        if (error.failed()) {
            if (error.number != EEXIST)
                return error;
            if (Error taken = take_over(directory); taken.failed())
                return taken;
            continue;
        }
        // Another run may have taken the new file for a leftover before it
        // was locked, and removed it: once locked, it must still have its
        // name. Nothing but its owner renames it. Where a file system lets
        // others open it (FAT through FUSE keeps no owners), another may
        // hold its lock: that is waited for a bounded time too.
        FileStatus st;
        error = file_status(fd, &st);
        bool made = error.ok();
        if (error.ok())
            error = file_make_private(fd);
        if (error.ok())
            error = lock_after_holder(fd, st);
        if (error.ok())
            error = file_status(fd, &st);
        if (error.ok() && st.links > 0) {
            temp->named = true;
            return take_new(fd, temp);
        }
        // Not to be had: the file made goes again, unless another run has
        // put its own there since.
        FileStatus now;
        if (error.failed() && made && file_entry_status(directory, TEMP_FILE_NAME, &now).ok() && same_file(now, st))
            (void)unlinkat(dir, TEMP_FILE_NAME, 0);
        close(fd);
        if (error.failed())
            return error;
    }
}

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

// How `now` differs from the file read (`read`), but for its change time,
// which an exchange of names sets. None where it is that file with the
// same size, time of modification, access rights and owner. ERROR_BUSY
// where that file was written in place. ERROR_REPLACED where it is another
// file, or only its access or owner changed.
Error change_through_exchange(const FileStatus& now, const FileStatus& read)
{
    if (!same_file(read, now))
        return Error(ERROR_REPLACED);
    if (written_in_place(read, now))
        return Error(ERROR_BUSY);
    bool same = now.permissions == read.permissions && now.owner == read.owner && now.group == read.group;
    return same ? Error() : Error(ERROR_REPLACED);
}

// Puts the named file in the place of `base` by exchanging the two names.
// The file it replaces is then under the shared name, still held open by
// the caller. It is checked to be the file read (`read`), with nothing
// written to it since. A write that landed before the exchange shows in
// it; one after it went to a file that no longer had the name. Where it
// changed, or where what came from `base` is another file, the two are
// exchanged back: ERROR_BUSY where it was written in place, ERROR_REPLACED
// where another file had come under its name. Else the replaced file goes
// from the shared name. Where that fails, `*left` is the error and it
// stays there, while the file is in place all the same.
// 1 where the file is in place; 0 where it is not, with `*error`; -1 where
// the file system exchanges no names: the caller renames.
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
        // Refused after all: the files of this directory are renamed from
        // now on.
        temp.directory->facts.exchanges_names = false;
        return -1;
    }
    temp.named = false;
    // In a directory where others may replace entries, another file may
    // have been put under the shared name in the instant before the
    // exchange. What came from `base` is looked at under the shared name:
    // where it is the file read, that is the status of the file held open
    // too.
    bool ours = true;
    if (temp.directory->others_may_replace_entries)
        *error = entry_is(dir, base, temp.status.device, temp.status.inode, &ours);
    FileStatus came;
    if (error->ok() && ours)
        *error = file_entry_status(*temp.directory, TEMP_FILE_NAME, &came);
    if (error->ok())
        *error = ours ? change_through_exchange(came, read) : Error(EBUSY);
    if (error->ok()) {
        *left = remove_entry(dir, TEMP_FILE_NAME);
        return 1;
    }
    // Back as it was: the file under its name, this one under the shared
    // name, for its discard. But where this one was written while it had
    // the file's name, its time is no longer the one it was given. A writer
    // may have taken that write for landed: then it stays, and is reported.
    FileStatus now;
    if (renameat2(dir, TEMP_FILE_NAME, dir, base, RENAME_EXCHANGE) != 0) {
        *left = system_error();     // the file's own under the shared name now
        return 0;
    }
    // Where others may move the names meanwhile, the file's name may hold
    // this file after all. It is then in place, and the file read goes from
    // the shared name where it is there, as read.
    bool in_place = false;
    if (temp.directory->others_may_replace_entries
        && entry_is(dir, base, temp.status.device, temp.status.inode, &in_place).ok() && in_place) {
        temp.named = false;
        *error = Error();
        if (file_entry_status(*temp.directory, TEMP_FILE_NAME, &came).ok() && change_through_exchange(came, read).ok())
            *left = remove_entry(dir, TEMP_FILE_NAME);
        return 1;
    }
    if (Error status = file_status(temp.handle, &now); status.failed())
        *left = status;
    else if (!same_time(now.modified, read.modified))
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

bool is_temp_file_entry(const char* name, bool any_case)
{
    return std::strcmp(name, TEMP_FILE_NAME) == 0 || (any_case && may_be_temp_file_name(name));
}

Error temp_file_create(Directory& directory, TempFile* temp)
{
    temp->directory = &directory;
    temp->named = false;
    if (!directory.facts.makes_unnamed_files)
        return create_named(directory, temp);
    int fd = -1;
    bool refused = false;
    if (Error error = create_unnamed(fd_of(directory.handle), &fd, &refused); error.failed()) {
        // Refused after all: the files of this directory are made under
        // the shared name from now on.
        if (refused)
            directory.facts.makes_unnamed_files = false;
        return error;
    }
    if (Error error = take_new(fd, temp); error.failed())
        return error;
    // Locked while nobody can see it yet, off the way of its rename.
    Error error = lock_at_once(fd);
    if (error.failed())
        (void)temp_file_discard(*temp);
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
        FileStatus st;
        if (file_entry_status(*temp.directory, TEMP_FILE_NAME, &st).ok() && same_file(st, *held)
            && unlinkat(dir, TEMP_FILE_NAME, 0) != 0)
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
        if (Error taken = take_over(*temp.directory); taken.failed())
            return taken;
    }
}

Error temp_file_keep(TempFile& temp, const char* base, const FileStatus& read, FileHandle replaced, Error* left)
{
    *left = Error();
    int dir = dir_fd(temp);
    if (std::strcmp(base, TEMP_FILE_NAME) == 0)
        return Error(EEXIST);   // the one entry no file of this name replaces
    Error error;
    int exchanged = temp.directory->facts.exchanges_names ? exchange_into_place(temp, base, read, left, &error) : -1;
    if (exchanged == 0)
        return error;
    if (exchanged < 0) {
        // Where names cannot be exchanged, the file it replaces is checked
        // just before: as it was read, and still under its name. In a
        // directory where others may replace entries, this one must still
        // be under the shared name. That narrows the instant in which
        // another could come between to a few.
        FileStatus now;
        bool same = false;
        error = file_status(fd_of(replaced), &now);
        if (error.ok() && !unchanged_file(read, now))
            error = Error(written_in_place(read, now) ? ERROR_BUSY : ERROR_REPLACED);
        if (error.ok())
            error = entry_is(dir, base, read.device, read.inode, &same);
        if (error.ok() && !same)
            error = Error(ERROR_REPLACED);
        if (error.ok() && temp.directory->others_may_replace_entries)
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
    if (temp.directory->facts.times_stamped_on_release)
        (void)file_set_times(temp.handle, read.modified);
    close(fd_of(temp.handle));
    temp.handle = INVALID_FILE_HANDLE;
    return Error();
}

void temp_file_reclaim(const Directory& directory)
{
    // Without waiting for a live run that holds it: that file is left to
    // it. A file nobody holds is a leftover as take_over() has it.
    FileStatus st;
    if (file_entry_status(directory, TEMP_FILE_NAME, &st).failed() || !st.is_regular || st.links != 1)
        return;
    int dir = fd_of(directory.handle);
    int fd = -1;
    if (open_temp_name(dir, &fd).failed())
        return;
    FileStatus held;
    FileStatus named;
    if (file_status(fd, &held).ok() && same_file(held, st) && held.links == 1
        && lock_at_once(fd).ok()
        && file_entry_status(directory, TEMP_FILE_NAME, &named).ok() && same_file(named, held)
        && (directory.others_may_replace_entries || stays_an_instant(directory, held)))
        (void)unlinkat(dir, TEMP_FILE_NAME, 0);
    close(fd);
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
