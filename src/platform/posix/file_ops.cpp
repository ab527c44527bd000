// File operations on POSIX systems.
#include "platform/file_ops.h"

#include "calls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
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
    status->links = st.st_nlink;
    status->modified.seconds = st.st_mtim.tv_sec;
    status->modified.nanoseconds = st.st_mtim.tv_nsec;
    status->changed.seconds = st.st_ctim.tv_sec;
    status->changed.nanoseconds = st.st_ctim.tv_nsec;
}

bool open_fd(const char* name, int flags, FileHandle* handle)
{
    int fd = retry_on_eintr([&] { return open(name, flags | O_CLOEXEC, PRIVATE_MODE); });
    if (fd < 0)
        return false;
    *handle = fd;
    return true;
}

} // namespace

void split_file_name(const char* name, std::string* directory, std::string* base)
{
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) {
        directory->assign(1, '.');
        base->assign(name);
        return;
    }
    base->assign(slash + 1);
    // "a//b" lies in "a", "/b" in "/".
    const char* end = slash;
    while (end > name && end[-1] == '/')
        --end;
    if (end == name)
        directory->assign(1, '/');
    else
        directory->assign(name, static_cast<std::size_t>(end - name));
}

std::string join_file_name(const std::string& directory, const char* base)
{
    if (directory == ".")
        return base;
    std::size_t length = std::strlen(base);
    bool separated = directory.back() == '/';
    std::string joined(directory.size() + (separated ? 0 : 1) + length, '/');
    directory.copy(joined.data(), directory.size());
    std::memcpy(joined.data() + joined.size() - length, base, length);
    return joined;
}

bool directory_open(const std::string& path, Directory* directory)
{
#ifdef O_PATH
    // Only for lookups relative to it: no right to read it is needed.
    constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    int fd = retry_on_eintr([&] { return open(path.c_str(), flags); });
    struct stat st;
    if (fd < 0)
        return false;
    if (fstat(fd, &st) != 0) {
        KeepErrno keep;
        close(fd);
        return false;
    }
    directory_close(*directory);
    directory->handle = fd;
    directory->path = path;
    directory->shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    return true;
}

void directory_close(Directory& directory)
{
    if (directory.handle != INVALID_FILE_HANDLE)
        (void)close(fd_of(directory.handle));
    directory.handle = INVALID_FILE_HANDLE;
}

bool file_open_read_in(const Directory& directory, const char* base, FileHandle* handle)
{
    // The directory's own components are behind it: ELOOP is a link in
    // the last one.
    int fd = retry_on_eintr([&] {
        return openat(fd_of(directory.handle), base, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0)
        return false;
    *handle = fd;
    return true;
}

bool file_entry_status(const Directory& directory, const char* base, FileStatus* status)
{
    struct stat st;
    if (fstatat(fd_of(directory.handle), base, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    fill_status(st, status);
    return true;
}

bool file_open_read(const char* name, FileHandle* handle)
{
    return open_fd(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, handle);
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
    ssize_t n = retry_on_eintr([&] { return read(fd_of(handle), data, size); });
    if (n < 0)
        return false;
    *got = static_cast<std::size_t>(n);
    return true;
}

bool file_write(FileHandle handle, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = retry_on_eintr([&] { return write(fd_of(handle), p, size); });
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
        ssize_t n = retry_on_eintr([&] { return copy_file_range(fd_of(from), &offset, fd_of(to), nullptr, chunk, 0); });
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
        ssize_t n = retry_on_eintr([&] { return pread(fd_of(from), buffer, chunk, offset); });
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

bool file_set_times(FileHandle handle, const FileTime& time)
{
    return set_times(fd_of(handle), time, true);
}

bool file_set_access_time(FileHandle handle, const FileTime& time)
{
    return set_times(fd_of(handle), time, false);
}

bool file_close(FileHandle handle)
{
    // Never retried: after a failed close the descriptor is gone all the
    // same, and a retry could close another file's descriptor.
    return close(fd_of(handle)) == 0;
}

bool file_try_lock(FileHandle handle)
{
    if (retry_on_eintr([&] { return flock(fd_of(handle), LOCK_EX | LOCK_NB); }) == 0)
        return true;
    if (errno == EWOULDBLOCK) {
        errno = EBUSY;
        return false;
    }
    // A file system that keeps no such locks: nothing to take turns with.
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF;
}

const bool OPEN_FILE_HOLDS_OFF_REPLACEMENT = false;

std::size_t file_handle_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return static_cast<std::size_t>(-1);
    auto most = static_cast<std::size_t>(limit.rlim_cur);
    // The descriptors open now, where the system lists them; else the
    // standard three.
    std::size_t open_now = 3;
    if (DIR* d = opendir("/proc/self/fd")) {
        open_now = 0;
        while (struct dirent* e = readdir(d))
            open_now += e->d_name[0] != '.';
        closedir(d);
        open_now -= open_now > 0;    // the listing's own
    }
    return most > open_now ? most - open_now : 0;
}

void file_start_write_out(FileHandle handle)
{
#ifdef SYNC_FILE_RANGE_WRITE
    KeepErrno keep;
    (void)sync_file_range(fd_of(handle), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)handle;
#endif
}
