// File operations on POSIX systems.
#include "file_ops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t PRIVATE_MODE = S_IRUSR | S_IWUSR;

int fd_of(FileHandle handle) { return static_cast<int>(handle); }

void fill_status(const struct stat& st, FileStatus* status)
{
    status->is_regular = S_ISREG(st.st_mode);
    status->is_directory = S_ISDIR(st.st_mode);
    status->is_link = S_ISLNK(st.st_mode);
    status->permissions = st.st_mode & 07777;
    status->owner = st.st_uid;
    status->group = st.st_gid;
    status->device = st.st_dev;
    status->inode = st.st_ino;
    status->size = st.st_size;
    status->modified.seconds = st.st_mtim.tv_sec;
    status->modified.nanoseconds = st.st_mtim.tv_nsec;
    status->changed.seconds = st.st_ctim.tv_sec;
    status->changed.nanoseconds = st.st_ctim.tv_nsec;
}

bool same_entry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Waits for the exclusive lock of an open file. On NFS the lock holds
// between clients too.
bool lock_file(int fd)
{
    int r;
    do
        r = flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

// Whether `name` is still the file open as `fd`, whose status is `st`.
// Any failure but a missing name is a failure of the caller's.
int still_named(const char* name, const struct stat& st)
{
    struct stat now;
    if (lstat(name, &now) != 0)
        return errno == ENOENT ? 0 : -1;
    return same_entry(now, st) ? 1 : 0;
}

// The entry under `name` that a create found: waits until no live run
// holds it, then removes it if it is still there. 1 when the name may be
// tried again; 0 with the error set when the entry stays.
int take_over(const char* name)
{
    // Write access for a lock that also holds on NFS; read access will do
    // for the local lock where a stale file is read-only.
    int fd = open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 1;           // gone meanwhile
        if (errno == ELOOP)
            errno = EEXIST;     // a symbolic link
        return 0;
    }
    struct stat st;
    int result = 0;
    if (fstat(fd, &st) != 0) {
        result = 0;
    } else if (!S_ISREG(st.st_mode)) {
        errno = EEXIST;
    } else if (lock_file(fd)) {
        // No run holds it now. Only if the name still is this file is it a
        // leftover; otherwise its run has renamed or removed it.
        int named = still_named(name, st);
        result = named > 0 ? unlink(name) == 0 || errno == ENOENT : named == 0;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

bool open_fd(const char* name, int flags, FileHandle* handle)
{
    int fd;
    do
        fd = open(name, flags | O_CLOEXEC, PRIVATE_MODE);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    *handle = fd;
    return true;
}

} // namespace

bool file_open_read(const char* name, FileHandle* handle)
{
    return open_fd(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, handle);
}

bool file_create_exclusive(const char* name, FileHandle* handle)
{
    return open_fd(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, handle);
}

bool file_create_owned(const char* name, FileHandle* handle, FileStatus* status)
{
    for (;;) {
        FileHandle created;
        if (!file_create_exclusive(name, &created)) {
            if (errno != EEXIST || take_over(name) == 0)
                return false;
            continue;
        }
        // Another run may have taken the new file for a leftover before it
        // was locked, and removed it: once locked, it must still have its
        // name. Nothing but its owner renames it.
        int fd = fd_of(created);
        struct stat st;
        int named = -1;
        if (lock_file(fd) && fstat(fd, &st) == 0)
            named = st.st_nlink > 0 ? 1 : 0;
        if (named > 0) {
            fill_status(st, status);
            *handle = created;
            return true;
        }
        int saved = errno;
        close(fd);
        errno = saved;
        if (named < 0)
            return false;
    }
}

bool file_create_beside(const char* path, std::string* made, FileHandle* handle)
{
    const char* slash = std::strrchr(path, '/');
    made->assign(path, slash ? slash + 1 - path : 0);
    made->append("$linend$.XXXXXX");
    // mkstemp creates the file exclusively, for the owner alone.
    int fd = mkstemp(made->data());
    if (fd < 0)
        return false;
    *handle = fd;
    return true;
}

bool file_status(FileHandle handle, FileStatus* status)
{
    struct stat st;
    if (fstat(fd_of(handle), &st) != 0)
        return false;
    fill_status(st, status);
    return true;
}

namespace {

bool status_by_name(const char* name, int flags, FileStatus* status)
{
    struct stat st;
    if (fstatat(AT_FDCWD, name, &st, flags) != 0)
        return false;
    fill_status(st, status);
    return true;
}

// Sets the access time of an open file to `time`, and its modification
// time too or not at all.
bool set_times(int fd, const FileTime& time, bool modified_too)
{
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(time.seconds);
    times[0].tv_nsec = time.nanoseconds;
    times[1] = times[0];
    if (!modified_too)
        times[1].tv_nsec = UTIME_OMIT;
    return futimens(fd, times) == 0;
}

} // namespace

bool file_link_status(const char* name, FileStatus* status)
{
    return status_by_name(name, AT_SYMLINK_NOFOLLOW, status);
}

bool file_name_status(const char* name, FileStatus* status)
{
    return status_by_name(name, 0, status);
}

bool file_final_target(const char* name, std::string* target)
{
    char* resolved = realpath(name, nullptr);
    if (resolved == nullptr)
        return false;
    target->assign(resolved);
    std::free(resolved);
    return true;
}

bool file_read(FileHandle handle, void* data, std::size_t size, std::size_t* got)
{
    ssize_t n;
    do
        n = read(fd_of(handle), data, size);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    *got = static_cast<std::size_t>(n);
    return true;
}

bool file_write(FileHandle handle, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd_of(handle), p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool file_copy_start(FileHandle from, FileHandle to, std::int64_t size, unsigned char* buffer,
                     std::size_t buffer_size)
{
    off_t offset = 0;
#ifdef __linux__
    // Inside the kernel, where both files allow it.
    while (offset < size) {
        std::size_t chunk = size - offset > INT_MAX ? INT_MAX : static_cast<std::size_t>(size - offset);
        ssize_t n = copy_file_range(fd_of(from), &offset, fd_of(to), nullptr, chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && offset == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS
                                      || errno == EOPNOTSUPP || errno == EPERM))
            break;      // not between these two: copied below
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EBUSY;  // the file is shorter than it was
            return false;
        }
    }
#endif
    while (offset < size) {
        std::size_t chunk = size - offset < static_cast<std::int64_t>(buffer_size)
            ? static_cast<std::size_t>(size - offset) : buffer_size;
        ssize_t n = pread(fd_of(from), buffer, chunk, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EBUSY;
            return false;
        }
        if (!file_write(to, buffer, static_cast<std::size_t>(n)))
            return false;
        offset += n;
    }
    return true;
}

bool file_rewind(FileHandle handle)
{
    return lseek(fd_of(handle), 0, SEEK_SET) == 0;
}

bool file_set_times(FileHandle handle, const FileTime& time)
{
    return set_times(fd_of(handle), time, true);
}

bool file_set_access_time(FileHandle handle, const FileTime& time)
{
    return set_times(fd_of(handle), time, false);
}

bool file_check_written(FileHandle handle)
{
    // Closing a second descriptor of the file reports what a close of the
    // file would (a network file system writes out there), while the
    // first keeps it open and its lock held.
    int fd = dup(fd_of(handle));
    return fd >= 0 && close(fd) == 0;
}

bool file_close(FileHandle handle)
{
    // Never retried: after a failed close the descriptor is gone all the
    // same, and a retry could close another file's descriptor.
    return close(fd_of(handle)) == 0;
}

bool file_remove(const char* name)
{
    return unlink(name) == 0;
}

bool file_rename(const char* from, const char* to)
{
    return rename(from, to) == 0;
}

bool file_replace(FileHandle handle, const char* from, const char* to)
{
    (void)handle;   // held open, and locked, through the rename
    return file_rename(from, to);
}

void file_discard(FileHandle handle, const char* name)
{
    int saved = errno;
    (void)unlink(name);
    (void)close(fd_of(handle));
    errno = saved;
}
