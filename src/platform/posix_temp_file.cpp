// The temporary file on POSIX systems.
//
// On Linux the file is made without a name (O_TMPFILE) and locked at
// once; it is linked under its name only when it is complete and written
// out, and renamed over the file at once, so runs take turns only for the
// link and the rename. Where the file system makes no unnamed file (FUSE,
// NFS, an old kernel) it is created under its name and locked, as the
// runs that share the name take turns with it.
//
// A run that finds the shared name taken waits for the lock of the file
// there. Once it has the lock, the file is a leftover of a killed run if
// it still has the name; it is removed while locked, and the name tried
// again.
#include "temp_file.h"

#include "file_access.h"
#include "posix_calls.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr mode_t PRIVATE_MODE = S_IRUSR | S_IWUSR;

// The most threads that write files out together.
constexpr std::size_t FLUSH_THREADS = 64;

// How long a shared name that another user's run holds is waited for: it
// holds it for the instant of a rename, and no longer.
constexpr int FOREIGN_WAIT_TRIES = 20;
constexpr auto FOREIGN_WAIT_STEP = std::chrono::milliseconds(5);

int fd_of(FileHandle handle) { return static_cast<int>(handle); }

bool lock_file(int fd)
{
    return retry_on_eintr([&] { return flock(fd, LOCK_EX); }) == 0;
}

// Locks a file of another user's, waiting for a bounded time only.
bool lock_foreign_file(int fd)
{
    for (int i = 0; i < FOREIGN_WAIT_TRIES; ++i) {
        if (retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0)
            return true;
        if (errno != EWOULDBLOCK)
            return false;
        std::this_thread::sleep_for(FOREIGN_WAIT_STEP);
    }
    errno = EBUSY;
    return false;
}

// Whether `name` is still the file on `device` with `inode`: 1 if so, 0
// if not or if it is gone, -1 with errno set if that cannot be told.
int still_named(const char* name, std::uint64_t device, std::uint64_t inode)
{
    struct stat now;
    if (lstat(name, &now) != 0)
        return errno == ENOENT ? 0 : -1;
    return now.st_dev == device && now.st_ino == inode ? 1 : 0;
}

// The entry under the shared `name` that a create or link found: waits
// until no live run holds it, then removes it if it is still there. True
// when the name may be tried again; false with errno set when the entry
// stays.
bool take_over(const char* name)
{
    // Write access for a lock that also holds on NFS; read access will do
    // for the local lock where a leftover is read-only.
    int fd = open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;        // gone meanwhile
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == ENODEV)
            errno = EEXIST;     // a symbolic link, a directory, a socket or device
        return false;
    }
    struct stat st;
    bool retry = false;
    if (fstat(fd, &st) != 0) {
        retry = false;
    } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        // No run's temporary file: that has this one name alone. A link
        // to some other file (another user's, say, whose owner the lock
        // would be taken for) is never waited for, locked or removed.
        errno = EEXIST;
    } else if (st.st_uid == geteuid() ? lock_file(fd) : lock_foreign_file(fd)) {
        // No run holds it now. Only if the name still is this file is it a
        // leftover; otherwise its run has renamed or removed it.
        int named = still_named(name, st.st_dev, st.st_ino);
        retry = named > 0 ? unlink(name) == 0 || errno == ENOENT : named == 0;
    }
    KeepErrno keep;
    close(fd);
    return retry;
}

// Makes the new file `fd` this run's: private, locked, its status noted.
// It is the temporary file's from here on, also when this fails.
bool take_new(int fd, TempFile* temp)
{
    temp->handle = fd;
    return file_make_private(fd) && lock_file(fd) && file_status(fd, &temp->status);
}

std::string directory_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string(".") : std::string(path, slash == path ? 1 : slash - path);
}

std::string prefix_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return std::string(path, slash == nullptr ? 0 : slash + 1 - path);
}

// Runs `create` with a umask that leaves the new file 0600, so that a
// named file is the user's to open, and nobody else's, from its first
// instant: another run of the user may have to open it to wait for it.
template <typename Create>
int open_private(Create create)
{
    mode_t mask = umask(S_IRWXG | S_IRWXO);
    int fd = retry_on_eintr(create);
    KeepErrno keep;
    umask(mask);
    return fd;
}

// Creates the file without a name in `directory`: -1 with errno set,
// ENOTSUP where that file system makes none.
int create_unnamed(const std::string& directory)
{
#ifdef O_TMPFILE
    int fd = retry_on_eintr(
        [&] { return open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, PRIVATE_MODE); });
    // Refused by the file system, or an old kernel that takes the flag
    // for a directory open.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS))
        errno = ENOTSUP;
    return fd;
#else
    (void)directory;
    errno = ENOTSUP;
    return -1;
#endif
}

// Creates the shared `name` for this run alone, waiting for a live run
// that holds it and removing a leftover.
bool create_shared(const char* name, TempFile* temp)
{
    for (;;) {
        int fd = open_private([&] {
            return open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, PRIVATE_MODE);
        });
        if (fd < 0) {
            if (errno != EEXIST || !take_over(name))
                return false;
            continue;
        }
        // Another run may have taken the new file for a leftover before it
        // was locked, and removed it: once locked, it must still have its
        // name. Nothing but its owner renames it.
        struct stat st;
        int named = -1;
        if (file_make_private(fd) && lock_file(fd) && fstat(fd, &st) == 0)
            named = st.st_nlink > 0 ? 1 : 0;
        if (named > 0) {
            temp->handle = fd;
            temp->named = true;
            file_status(fd, &temp->status);
            return true;
        }
        KeepErrno keep;
        close(fd);
        if (named < 0)
            return false;
    }
}

// Six random characters for a unique name.
std::string random_suffix()
{
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t bits = 0;
    try {
        std::random_device device;
        bits = static_cast<std::uint64_t>(device()) << 32 | device();
    } catch (const std::exception&) {
        // No source of randomness: the process and the clock will do, as a
        // name that is taken is only tried again.
        bits = static_cast<std::uint64_t>(getpid()) << 40
            ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::string suffix(6, 'x');
    for (char& c : suffix) {
        c = LETTERS[bits % (sizeof LETTERS - 1)];
        bits /= sizeof LETTERS - 1;
    }
    return suffix;
}

// Renames `from` to `to` where nothing is under `to`; EEXIST where
// something is. A file system that cannot say (FAT through FUSE, say)
// renames where `to` was found free just before.
bool move_unreplacing(const char* from, const char* to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
#endif
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT && rename(from, to) == 0;
}

// Links the unnamed file `fd` under `name`.
bool link_unnamed(int fd, const char* name)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
        return true;
#ifdef AT_EMPTY_PATH
    if (errno == ENOENT)    // no /proc: the system's own way, where allowed
        return linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0;
#endif
    return false;
}

} // namespace

bool temp_file_create(const char* path, TempName kind, TempFile* temp)
{
    temp->kind = kind;
    temp->named = false;
    temp->name = kind == TempName::Shared ? std::string(path) : prefix_of(path) + "$linend$.";
    int fd = create_unnamed(directory_of(path));
    if (fd >= 0) {
        if (take_new(fd, temp))
            return true;
        temp_file_discard(*temp);
        return false;
    }
    if (errno != ENOTSUP)
        return false;
    if (kind == TempName::Shared)
        return create_shared(path, temp);
    temp->name += "XXXXXX";
    // mkstemp creates the file exclusively, for the owner alone.
    fd = open_private([&] { return mkstemp(temp->name.data()); });
    if (fd < 0)
        return false;
    temp->named = true;
    if (take_new(fd, temp))
        return true;
    temp_file_discard(*temp);
    return false;
}

bool temp_file_flush(TempFile& temp)
{
    return retry_on_eintr([&] { return fdatasync(fd_of(temp.handle)); }) == 0;
}

void temp_file_flush_all(TempFile* const* temps, std::size_t count, int* errors)
{
    // One thread a file, or a few files each: the file system then writes
    // them out in one go where it can.
    // All are told to start first, so that the disk sees them together.
    for (std::size_t i = 0; i < count; ++i)
        file_start_write_out(temps[i]->handle);
    auto flush_from = [=](std::size_t first, std::size_t step) {
        for (std::size_t i = first; i < count; i += step)
            errors[i] = temp_file_flush(*temps[i]) ? 0 : errno;
    };
    std::size_t threads = std::min(count, FLUSH_THREADS);
    std::vector<std::thread> helpers;
    std::size_t started = 0;
    try {
        helpers.reserve(threads);
        for (; started + 1 < threads; ++started)
            helpers.emplace_back(flush_from, started, threads);
    } catch (const std::exception&) {
        // No thread to be had: the rest are written here.
    }
    for (std::size_t first = started; first < threads; ++first)
        flush_from(first, threads);
    for (std::thread& helper : helpers)
        helper.join();
}

bool temp_file_name(TempFile& temp, const char* target)
{
    std::string prefix = prefix_of(target) + "$linend$.";
    if (temp.named && temp.name.compare(0, prefix.size(), prefix) == 0
        && temp.name.find('/', prefix.size()) == std::string::npos)
        return true;    // made there
    int fd = fd_of(temp.handle);
    // The shared name first, in turn with other runs, as the name that a
    // killed run's file is found under; from there it moves on at once.
    while (!temp.named && temp.kind == TempName::Shared) {
        if (link_unnamed(fd, temp.name.c_str()))
            temp.named = true;
        else if (errno != EEXIST || !take_over(temp.name.c_str()))
            return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + random_suffix();
        bool placed = temp.named ? move_unreplacing(temp.name.c_str(), name.c_str())
                                 : link_unnamed(fd, name.c_str());
        if (!placed) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        // Nothing may fail from here until the file knows its new name.
        bool moved = temp.named;
        temp.name.swap(name);
        temp.named = true;
        // What was moved must be this file: another may have been put
        // under its old name meanwhile. That one goes, and this stays.
        if (moved && still_named(temp.name.c_str(), temp.status.device, temp.status.inode) <= 0) {
            KeepErrno keep;
            (void)unlink(temp.name.c_str());
            temp.named = false;
            errno = EBUSY;
            return false;
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

bool temp_file_keep(TempFile& temp, const char* target, FileHandle* replaced)
{
    // Its device and inode, noted when it was made, are still its own.
    int named = still_named(temp.name.c_str(), temp.status.device, temp.status.inode);
    if (named <= 0) {
        if (named == 0) {
            temp.named = false;     // another file is under its name now
            errno = EBUSY;
        }
        return false;
    }
    if (rename(temp.name.c_str(), target) != 0)
        return false;
    // Both held, and locked, until it is in place.
    temp.named = false;
    close(fd_of(temp.handle));
    temp.handle = INVALID_FILE_HANDLE;
    if (*replaced != INVALID_FILE_HANDLE)
        close(fd_of(*replaced));
    *replaced = INVALID_FILE_HANDLE;
    return true;
}

bool temp_file_discard(TempFile& temp)
{
    bool removed = !temp.named || unlink(temp.name.c_str()) == 0 || errno == ENOENT;
    KeepErrno keep;
    temp.named = false;
    if (temp.handle != INVALID_FILE_HANDLE)
        (void)close(fd_of(temp.handle));
    temp.handle = INVALID_FILE_HANDLE;
    return removed;
}
