// File operations on POSIX systems.
#include "file_ops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t PRIVATE_MODE = S_IRUSR | S_IWUSR;

int fd_of(FileHandle handle) { return static_cast<int>(handle); }

void fill_status(const struct stat& st, FileStatus* status)
{
    status->is_regular = S_ISREG(st.st_mode);
    status->is_directory = S_ISDIR(st.st_mode);
    status->permissions = st.st_mode & 07777;
    status->owner = st.st_uid;
    status->group = st.st_gid;
    status->modified.seconds = st.st_mtim.tv_sec;
    status->modified.nanoseconds = st.st_mtim.tv_nsec;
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

bool file_link_status(const char* name, FileStatus* status)
{
    struct stat st;
    if (lstat(name, &st) != 0)
        return false;
    fill_status(st, status);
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

void file_copy_access(FileHandle handle, const FileStatus& status)
{
    int saved = errno;
    int fd = fd_of(handle);
    mode_t mode = status.permissions;
    uid_t uid = static_cast<uid_t>(status.owner);
    gid_t gid = static_cast<gid_t>(status.group);
    // The owner first: changing it clears the set-id bits.
    if (fchown(fd, uid, gid) != 0) {
        // Not the owner's to give; the group may still be ours to keep.
        (void)fchown(fd, static_cast<uid_t>(-1), gid);
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    // A file system that stores no permissions (FAT) refuses this; the
    // file then has what that file system gives every file.
    (void)fchmod(fd, mode);
    errno = saved;
}

bool file_set_times(FileHandle handle, const FileTime& time)
{
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(time.seconds);
    times[0].tv_nsec = time.nanoseconds;
    times[1] = times[0];
    return futimens(fd_of(handle), times) == 0;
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
