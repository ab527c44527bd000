// File operations on POSIX systems.
#include "platform/file_ops.h"

#include "calls.h"
#include "platform/error.h"
#include "platform/path.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif

namespace {

void fill_status(const struct stat& st, FileStatus* status)
{
    status->is_regular = S_ISREG(st.st_mode);
    status->is_directory = S_ISDIR(st.st_mode);
    status->is_link = S_ISLNK(st.st_mode);
    status->is_special = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode);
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

// The most symbolic links one name may pass through, as the kernel's own
// walk allows.
constexpr int MOST_LINKS = 40;

#ifdef O_PATH
// Only for lookups relative to it: no right to read it is needed.
constexpr int LOOKUP_FLAGS = O_PATH | O_CLOEXEC;
#else
constexpr int LOOKUP_FLAGS = O_RDONLY | O_CLOEXEC;
#endif

// A descriptor of the walk, closed when it goes out of scope.
struct Held {
    int fd = -1;
    Held() = default;
    explicit Held(int opened) : fd(opened) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { reset(-1); }
    void reset(int opened)
    {
        if (fd >= 0)
            (void)close(fd);
        fd = opened;
    }
    int release()
    {
        int kept = fd;
        fd = -1;
        return kept;
    }
    // Holds the result of an open: its error where it failed.
    Error take(int opened)
    {
        Error error = opened < 0 ? system_error() : Error();
        reset(opened);
        return error;
    }
};

bool own_or_roots(const struct stat& st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// Whether the group or others may write a directory of status `st`: an
// access control list that lets another user write shows in its group
// bits too.
bool written_by_others(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether the symbolic link `st`, whose name is in the directory `holder`,
// may be followed: only links of the running user and of root. Another
// user's link could lead the run to files of the user's own that the
// other may not touch, and be changed at any instant to lead elsewhere.
// A link with more than one name may be another user's link to a link of
// root's, made where the system lets users link files they do not own.
// Such a link is followed only from a directory of the user's or root's
// that no one else may write.
bool may_follow(int holder, const struct stat& st)
{
    if (!own_or_roots(st))
        return false;
    if (st.st_nlink <= 1)
        return true;
    struct stat directory;
    return fstat(holder, &directory) == 0 && own_or_roots(directory) && !written_by_others(directory);
}

// What the symbolic link `fd` (opened as itself, status `st`, in the
// directory `holder`) says, if this run may follow it: EACCES where it may
// not, as the system's own rule for links in shared directories refuses
// them; ENOENT where it says nothing.
Error read_link(int holder, int fd, const struct stat& st, std::string* target)
{
    if (!may_follow(holder, st))
        return Error(EACCES);
    std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256;
    for (;;) {
        target->resize(size);
        ssize_t n = readlinkat(fd, "", target->data(), size);
        if (n < 0)
            return system_error();
        if (static_cast<std::size_t>(n) < size) {
            target->resize(static_cast<std::size_t>(n));
            return target->empty() ? Error(ENOENT) : Error();
        }
        size *= 2;      // grown meanwhile
    }
}

// Opens the entry `name` of the directory `at` as itself, for lookups, and
// gives its status.
Error open_itself(int at, const char* name, Held* held, struct stat* st)
{
    Error error = held->take(retry_on_eintr([&] { return openat(at, name, LOOKUP_FLAGS | O_NOFOLLOW); }));
    if (error.ok() && fstat(held->fd, st) != 0)
        error = system_error();
    return error;
}

// The error of opening an entry of the kind `mode` as a file: none for a
// regular file.
Error kind_error(mode_t mode)
{
    if (S_ISREG(mode))
        return Error();
    if (S_ISLNK(mode))
        return Error(ELOOP);
    return Error(S_ISDIR(mode) ? ERROR_IS_DIRECTORY : ERROR_NOT_REGULAR_FILE);
}

// Opens the regular file `name` of `dir` through a descriptor of the entry
// itself, with its status in `*seen`, without waiting (for a lease that
// another holds, say). `*no_proc`: the system has no /proc to open it
// through, or no such descriptors, and nothing was opened; `*looked`:
// `*seen` holds the entry's status, and it is a regular file.
Error open_through_itself(int dir, const char* name, int flags, struct stat* seen, int* fd, bool* no_proc,
                          bool* looked)
{
    *no_proc = false;
    *looked = false;
#ifdef O_PATH
    Held itself;
    if (Error error = open_itself(dir, name, &itself, seen); error.failed())
        return error;
    if (Error kind = kind_error(seen->st_mode); kind.failed())
        return kind;
    *looked = true;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", itself.fd);
    *fd = retry_on_eintr([&] { return open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    Error error = error_of_call(*fd);
    *no_proc = error.number == ENOENT;
    return error;
#else
    (void)dir;
    (void)name;
    (void)flags;
    (void)seen;
    (void)fd;
    *no_proc = true;
    return Error(ENOENT);
#endif
}

Error open_start(int at, bool root, Held* held)
{
    if (root)
        return held->take(retry_on_eintr([&] { return open("/", LOOKUP_FLAGS | O_DIRECTORY); }));
    return held->take(retry_on_eintr([&] { return openat(at, ".", LOOKUP_FLAGS | O_DIRECTORY); }));
}

// Opens the directory `path` from the directory `at` (or from the root
// for an absolute path), one component at a time. A symbolic link is
// followed only where may_follow allows. Its target is walked from the
// directory it lies in, or from the root. "." and ".." are the kernel's
// own, mount points among them. `*links` counts the links passed.
Error walk_path(int at, const std::string& path, int* links, int* walked)
{
    Held current;
    if (Error error = open_start(at, !path.empty() && path[0] == '/', &current); error.failed())
        return error;
    std::string rest = path;
    std::size_t at_char = 0;
    std::string component;
    std::string target;
    for (;;) {
        while (at_char < rest.size() && rest[at_char] == '/')
            ++at_char;
        if (at_char == rest.size()) {
            *walked = current.release();
            return Error();
        }
        std::size_t end = rest.find('/', at_char);
        if (end == std::string::npos)
            end = rest.size();
        component.assign(rest, at_char, end - at_char);
        at_char = end;
        if (component == ".")
            continue;
        Held next;
        struct stat st;
        if (Error error = open_itself(current.fd, component.c_str(), &next, &st); error.failed())
            return error;
        if (S_ISDIR(st.st_mode)) {
            current.reset(next.release());
            continue;
        }
        if (!S_ISLNK(st.st_mode))
            return Error(ENOTDIR);
        if (++*links > MOST_LINKS)
            return Error(ELOOP);
        if (Error error = read_link(current.fd, next.fd, st, &target); error.failed())
            return error;
        // The link's target takes its place in what is left to walk.
        target.append(rest, at_char, std::string::npos);
        rest.swap(target);
        at_char = 0;
        if (rest[0] == '/') {
            if (Error error = open_start(at, true, &current); error.failed())
                return error;
        }
    }
}

// Opens the directory `path` from `at` in one call, with `flags`, into
// `*fd`, where no symbolic link is on the way. On failure `*fd` is -1, with
// the call's error. `*walk` is then set where the path has to be walked: a
// link on the way, no such call here, or no right to read it for `flags`
// that ask for reading.
Error open_unlinked(int at, const std::string& path, int flags, int* fd, bool* walk)
{
    *walk = true;
    *fd = -1;
#if defined(__linux__) && defined(SYS_openat2)
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags | O_DIRECTORY);
    how.resolve = RESOLVE_NO_SYMLINKS;
    *fd = static_cast<int>(retry_on_eintr([&] { return syscall(SYS_openat2, at, path.c_str(), &how, sizeof how); }));
    Error error = error_of_call(*fd);
    int e = error.number;
    *walk = e == ELOOP || e == ENOSYS || e == EPERM || e == E2BIG || e == EINVAL
        || (e == EACCES && flags != LOOKUP_FLAGS);
    return error;
#else
    (void)at;
    (void)path;
    (void)flags;
    return Error(ENOSYS);
#endif
}

// Opens the directory `path` from `at` into `*fd`: in one call where no
// symbolic link is on the way, else by walk_path.
Error open_walked(int at, const std::string& path, int* links, int* fd)
{
    bool walk = false;
    Error error = open_unlinked(at, path, LOOKUP_FLAGS, fd, &walk);
    return walk ? walk_path(at, path, links, fd) : error;
}

// What the file system of the directory `fd` can do, by its type: one
// query. On ext4 the directory's project is asked later.
FileSystemFacts facts_of(int fd)
{
    FileSystemFacts facts;
    facts.exchanges_names = true;
    facts.makes_unnamed_files = true;
#ifdef __linux__
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return facts;
    bool fuse = fs.f_type == FUSE_SUPER_MAGIC;
    bool xfs = fs.f_type == XFS_SUPER_MAGIC;
    bool ext4 = fs.f_type == EXT4_SUPER_MAGIC;
    facts.makes_unnamed_files = !fuse && fs.f_type != NFS_SUPER_MAGIC && fs.f_type != MSDOS_SUPER_MAGIC;
    facts.flushes_by_batch = ext4 || xfs || fs.f_type == BTRFS_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC;
    facts.extended_flags = xfs;
    facts.has_projects = xfs;
    facts.times_stamped_on_release = fuse;
    facts.keeps_old_status = fuse;
    facts.projects_unasked = ext4;
#else
    (void)fd;
#endif
    return facts;
}

// Whether anyone but this user and root may rename the entries of a
// directory of status `st`: its owner may, sticky bit or not, and so may
// whoever else may write it.
bool renamed_by_others(const struct stat& st)
{
    return st.st_uid != geteuid() || written_by_others(st);
}

// Makes the walked directory `fd` the held `directory`, named `path`.
Error hold_directory(int fd, std::string path, Directory* directory)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        Error error = system_error();
        close(fd);
        return error;
    }
    FileSystemFacts facts = facts_of(fd);
    directory_close(*directory);
    directory->handle = fd;
    directory->path.swap(path);
    directory->device = st.st_dev;
    directory->inode = st.st_ino;
    directory->facts = facts;
    directory->others_may_replace_entries = renamed_by_others(st);
    return Error();
}

// The walked directory `fd` opened for reading where the user may, so
// that it can be flushed itself; as it is where not.
int readable(int fd)
{
#ifdef O_PATH
    int opened = retry_on_eintr([&] { return openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (opened < 0)
        return fd;
    close(fd);
    return opened;
#else
    return fd;
#endif
}

} // namespace

Error open_regular(int dir, const char* name, int flags, bool others_may_rename, int* fd)
{
    struct stat seen;
    bool looked = false;
    if (others_may_rename) {
        bool no_proc = false;
        Error error = open_through_itself(dir, name, flags, &seen, fd, &no_proc, &looked);
        if (!no_proc)
            return error;
    }
    if (!looked) {
        if (fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
            return system_error();
        if (Error kind = kind_error(seen.st_mode); kind.failed())
            return kind;
    }
    // By its name, without waiting, should a FIFO have come under it.
    *fd = retry_on_eintr([&] { return openat(dir, name, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); });
    if (*fd < 0)
        return system_error();
    if (!others_may_rename)
        return Error();
    // Where another may have put something else there since it was looked
    // at, it must still be the file looked at.
    struct stat opened;
    if (fstat(*fd, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino)
        return Error();
    close(*fd);
    *fd = -1;
    return Error(ERROR_BUSY);
}

Error directory_open(const std::string& path, Directory* directory)
{
    return unless_out_of_memory([&] {
        // For reading where the user may, in one call, where no symbolic
        // link is on the way.
        bool walk = false;
        int fd = -1;
        Error error = open_unlinked(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, &fd, &walk);
        if (error.failed() && !walk)
            return error;
        if (error.failed()) {
            int links = 0;
            if (Error walked = walk_path(AT_FDCWD, path, &links, &fd); walked.failed())
                return walked;
            fd = readable(fd);
        }
        return hold_directory(fd, path, directory);
    });
}

Error directory_follow_link(const Directory& from, const char* base, Directory* target, std::string* entry)
{
    return unless_out_of_memory([&] {
        int links = 0;
        Held at;
        if (Error error = open_start(fd_of(from.handle), false, &at); error.failed())
            return error;
        std::string path = from.path;
        std::string name = base;
        std::string link;
        std::string link_directory;
        for (;;) {
            Held self;
            struct stat st;
            if (Error error = open_itself(at.fd, name.c_str(), &self, &st); error.failed())
                return error;
            if (!S_ISLNK(st.st_mode)) {
                entry->swap(name);
                return hold_directory(readable(at.release()), std::move(path), target);
            }
            if (++links > MOST_LINKS)
                return Error(ELOOP);
            if (Error error = read_link(at.fd, self.fd, st, &link); error.failed())
                return error;
            split_file_name(link.c_str(), &link_directory, &name);
            // A link to a directory, by a name that ends as one does.
            if (name.empty() || name == "." || name == "..")
                return Error(EISDIR);
            int fd = -1;
            Error error = open_walked(at.fd, link_directory, &links, &fd);
            at.reset(fd);
            if (error.failed())
                return error;
            path = link_directory[0] == '/' ? link_directory : join_file_name(path, link_directory.c_str());
        }
    });
}

void directory_close(Directory& directory)
{
    if (directory.handle != INVALID_FILE_HANDLE)
        (void)close(fd_of(directory.handle));
    directory.handle = INVALID_FILE_HANDLE;
}

Error file_open_read_in(const Directory& directory, const char* base, FileHandle* handle, bool* is_link)
{
    // A FIFO is never opened (that would let a writer that waits for a
    // reader go on), nor a device. The directory's own components are
    // behind it: ELOOP is a link, there from the start or put in the
    // file's place since.
    int fd = -1;
    Error error = open_regular(fd_of(directory.handle), base, O_RDONLY, directory.others_may_replace_entries, &fd);
    *is_link = error.number == ELOOP;
    if (error.failed())
        return error;
#if defined(__linux__) && defined(AT_STATX_FORCE_SYNC)
    // Its status, its size among it, as the file system has it now: the
    // reads that follow end where that says.
    struct statx fresh;
    if (directory.facts.keeps_old_status
        && statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh) != 0) {
        error = system_error();
        close(fd);
        return error;
    }
#endif
    *handle = fd;
    return Error();
}

Error file_entry_status(const Directory& directory, const char* base, FileStatus* status)
{
    struct stat st;
    if (fstatat(fd_of(directory.handle), base, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return system_error();
    fill_status(st, status);
    return Error();
}

Error file_status(FileHandle handle, FileStatus* status)
{
    struct stat st;
    if (fstat(fd_of(handle), &st) != 0)
        return system_error();
    fill_status(st, status);
    return Error();
}

namespace {

// Sets the access time of an open file to `time`, and its modification
// time too or not at all.
Error set_times(int fd, const FileTime& time, bool modified_too)
{
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(time.seconds);
    times[0].tv_nsec = time.nanoseconds;
    times[1] = times[0];
    if (!modified_too)
        times[1].tv_nsec = UTIME_OMIT;
    return error_of_call(futimens(fd, times));
}

} // namespace

Error file_read(FileHandle handle, void* data, std::size_t size, std::size_t* got)
{
    ssize_t n = retry_on_eintr([&] { return read(fd_of(handle), data, size); });
    if (n < 0)
        return system_error();
    *got = static_cast<std::size_t>(n);
    return Error();
}

Error file_write(FileHandle handle, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = retry_on_eintr([&] { return write(fd_of(handle), p, size); });
        if (n < 0)
            return system_error();
        if (n == 0)
            return Error(ENOSPC);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return Error();
}

Error file_copy_start(FileHandle from, FileHandle to, std::int64_t size, unsigned char* buffer,
                      std::size_t buffer_size)
{
    off_t offset = 0;
#ifdef __linux__
    // Inside the kernel, where both files allow it.
    while (offset < size) {
        std::size_t chunk = size - offset > INT_MAX ? INT_MAX : static_cast<std::size_t>(size - offset);
        ssize_t n = retry_on_eintr([&] { return copy_file_range(fd_of(from), &offset, fd_of(to), nullptr, chunk, 0); });
        Error error = error_of_call(n);
        int e = error.number;
        if (offset == 0 && (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM))
            break;      // not between these two: copied below
        if (error.failed())
            return error;
        if (n == 0)
            return Error(EBUSY);    // the file is shorter than it was
    }
#endif
    while (offset < size) {
        std::size_t chunk = size - offset < static_cast<std::int64_t>(buffer_size)
            ? static_cast<std::size_t>(size - offset) : buffer_size;
        ssize_t n = retry_on_eintr([&] { return pread(fd_of(from), buffer, chunk, offset); });
        if (n < 0)
            return system_error();
        if (n == 0)
            return Error(EBUSY);
        if (Error error = file_write(to, buffer, static_cast<std::size_t>(n)); error.failed())
            return error;
        offset += n;
    }
    return Error();
}

Error file_set_times(FileHandle handle, const FileTime& time)
{
    return set_times(fd_of(handle), time, true);
}

Error file_set_access_time(FileHandle handle, const FileTime& time)
{
    return set_times(fd_of(handle), time, false);
}

Error file_close(FileHandle handle)
{
    // Never retried: after a failed close the descriptor is gone all the
    // same, and a retry could close another file's descriptor.
    return error_of_call(close(fd_of(handle)));
}

Error file_system_flush(FileHandle handle)
{
#ifdef __linux__
    return error_of_call(retry_on_eintr([&] { return syncfs(fd_of(handle)); }));
#else
    (void)handle;
    sync();
    return Error();
#endif
}

Error directory_flush(const Directory& directory, bool whole)
{
    auto flush = [&](int fd) {
        if (whole && directory.facts.flushes_by_batch)
            return file_system_flush(fd);
        Error error = error_of_call(retry_on_eintr([&] { return fsync(fd); }));
        return error.number == EINVAL || error.number == ENOSYS ? Error() : error;
    };
    int fd = fd_of(directory.handle);
    Error error = flush(fd);
    if (error.number != EBADF)
        return error;
    // Held for lookups alone, where the user may not read it: opened
    // again, through it.
    int reopened = retry_on_eintr([&] { return openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (reopened >= 0) {
        error = flush(reopened);
        close(reopened);
        return error;
    }
    error = system_error();
#if defined(__linux__) && defined(O_TMPFILE)
    // One the user may write but not read (a drop box): its file system is
    // flushed whole, through an unnamed file made there, gone at its close.
    if (error.number == EACCES && directory.facts.flushes_by_batch && directory.facts.makes_unnamed_files) {
        int unnamed = retry_on_eintr([&] { return openat(fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
        if (unnamed < 0)
            return system_error();
        error = error_of_call(retry_on_eintr([&] { return syncfs(unnamed); }));
        close(unnamed);
    }
#endif
    return error;
}

Error file_try_lock(FileHandle handle)
{
    Error error = lock_at_once(fd_of(handle));
    if (error.ok())
        return error;
    if (error.number == EWOULDBLOCK)
        return Error(EBUSY);
    // A file system that keeps no such locks: nothing to take turns with.
    int e = error.number;
    return e == ENOLCK || e == EOPNOTSUPP || e == EINVAL || e == EBADF ? Error() : error;
}

bool file_is_locked(FileHandle handle)
{
    int fd = fd_of(handle);
    if (retry_on_eintr([&] { return flock(fd, LOCK_SH | LOCK_NB); }) == 0) {
        (void)flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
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

namespace {

// Makes room in this process's table of open files for `more` than it
// holds now. A table that grows while other threads run first waits for
// every processor to pass through the scheduler (Linux): tens of
// milliseconds each time. Grown here, before they start, it never does.
void make_room(std::size_t more)
{
    int fd = more > 1 ? retry_on_eintr([] { return open("/", LOOKUP_FLAGS | O_DIRECTORY); }) : -1;
    if (fd < 0)
        return;
    std::size_t highest = static_cast<std::size_t>(fd) + more - 1;
    int top = retry_on_eintr([&] {
        return fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(std::min<std::size_t>(highest, INT_MAX)));
    });
    if (top >= 0)
        close(top);
    close(fd);
}

} // namespace

std::size_t file_handle_limit_raise(std::size_t wanted)
{
    std::size_t free_now = file_handle_limit();
    struct rlimit limit;
    if (free_now < wanted && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // The soft limit, up to the hard one: the files this run holds at
        // once are its own to bound.
        rlim_t raised = limit.rlim_cur + static_cast<rlim_t>(wanted - free_now);
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || raised < limit.rlim_max ? raised : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
            free_now = file_handle_limit();
    }
    make_room(std::min(wanted, free_now));
    return free_now;
}

#ifdef SYNC_FILE_RANGE_WRITE
const bool WRITE_OUT_STARTS_ON_REQUEST = true;

void file_start_write_out(FileHandle handle)
{
    (void)sync_file_range(fd_of(handle), 0, 0, SYNC_FILE_RANGE_WRITE);
}
#else
const bool WRITE_OUT_STARTS_ON_REQUEST = false;

void file_start_write_out(FileHandle handle)
{
    (void)handle;   // not called: no such request here
}
#endif
