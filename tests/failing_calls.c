/* Preloaded into the built program: chosen calls of the file system fail
 * with a chosen error, without being made. Fault injection of the C
 * library's plain calls does not reach the calls relative to a directory
 * (openat, linkat, renameat2, ...) that the program makes; this does.
 *
 * LINEND_FAULT holds rules, separated by commas, each
 *
 *     CALL:WHICH:ERROR[:MATCH]
 *
 *   CALL   openat, linkat, renameat2, renameat, unlinkat, fstatat, fchown,
 *          fchmod, fsetxattr, futimens, ioctl, fsync, syncfs, flock,
 *          copy_file_range, read, fstat or tmpfile. Each name covers the C
 *          library's function of that name and the same call made through
 *          syscall(); openat covers openat64 and the fortified __openat_2
 *          too, fstatat covers fstatat64 and statx, fstat covers fstat64.
 *          tmpfile is an openat that makes a file without a name
 *          (O_TMPFILE), counted as such before it counts as an openat.
 *   WHICH  N for the N-th call (from 1), N+ for the N-th and every later
 *          one, N-M for the N-th to the M-th, * for every call.
 *   ERROR  an error name (EIO, ENOSPC, EDQUOT, ...) or number.
 *   MATCH  where given, only calls that it matches count, and are failed:
 *          a path argument (either of two) that contains it; for
 *          fsetxattr the attribute's name; for ioctl the request's name
 *          (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IOC_FSGETXATTR,
 *          FS_IOC_FSSETXATTR) or number in hex (0x...); for the calls on a
 *          descriptor (fchown, fchmod, futimens, fsync, syncfs, flock,
 *          copy_file_range, read, fstat) the path that /proc/self/fd gives
 *          for it. A MATCH that ends in '$' matches only at the end: a
 *          directory's path, say, and not those of the files in it.
 *
 * e.g. LINEND_FAULT=renameat2:1:EIO,fsetxattr:*:EDQUOT:user.
 *
 * LINEND_FAULT_COUNTS, where set, names a file that gets, as the program
 * ends, a line "CALL CALLS FAILED" for each call it made: how often, and
 * how often that call was failed. A rule that cannot be read ends the
 * program at its start with status 127. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

enum Call { OPENAT, LINKAT, RENAMEAT2, RENAMEAT, UNLINKAT, FSTATAT, FCHOWN, FCHMOD, FSETXATTR, FUTIMENS,
            IOCTL, FSYNC, SYNCFS, FLOCK, COPY_FILE_RANGE, READ, FSTAT, TMPFILE, CALLS };

static const char* const CALL_NAMES[CALLS] = {
    "openat", "linkat", "renameat2", "renameat", "unlinkat", "fstatat", "fchown",
    "fchmod", "fsetxattr", "futimens", "ioctl", "fsync", "syncfs", "flock",
    "copy_file_range", "read", "fstat", "tmpfile",
};

static const struct {
    const char* name;
    int error;
} ERRORS[] = {
    {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EACCES", EACCES}, {"EPERM", EPERM},
    {"EROFS", EROFS}, {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"EBUSY", EBUSY}, {"EINVAL", EINVAL},
    {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOTSUP", ENOTSUP}, {"ENOSYS", ENOSYS}, {"EXDEV", EXDEV}, {"ELOOP", ELOOP}, {"ESTALE", ESTALE},
    {"ENAMETOOLONG", ENAMETOOLONG}, {"ETXTBSY", ETXTBSY}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR},
    {"EFBIG", EFBIG}, {"ENODATA", ENODATA}, {"E2BIG", E2BIG}, {"ERANGE", ERANGE},
};

struct Rule {
    int call;
    unsigned long first, last;
    int error;
    char match[128];
    atomic_ulong seen;      /* calls that the rule has counted */
};

#define MOST_RULES 32
static struct Rule rules[MOST_RULES];
static int rule_count;
static int matched_calls[CALLS];    /* whether a rule of the call has a MATCH */
static atomic_ulong made[CALLS];
static atomic_ulong failed[CALLS];

static void refuse(const char* rule)
{
    fprintf(stderr, "failing_calls: cannot read the rule \"%s\" of LINEND_FAULT\n", rule);
    _exit(127);
}

static int error_of(const char* text)
{
    char* end;
    long number = strtol(text, &end, 10);
    if (*text != '\0' && *end == '\0' && number > 0)
        return (int)number;
    for (size_t i = 0; i < sizeof ERRORS / sizeof ERRORS[0]; ++i)
        if (strcmp(text, ERRORS[i].name) == 0)
            return ERRORS[i].error;
    return 0;
}

/* Reads "CALL:WHICH:ERROR[:MATCH]" (the text is taken apart in place). */
static void read_rule(char* text)
{
    char copy[256];
    snprintf(copy, sizeof copy, "%s", text);
    char* fields[4] = {text, NULL, NULL, NULL};
    for (int i = 1; i < 4; ++i) {
        fields[i] = fields[i - 1] == NULL ? NULL : strchr(fields[i - 1], ':');
        if (fields[i] != NULL)
            *fields[i]++ = '\0';
    }
    if (fields[2] == NULL || rule_count == MOST_RULES)
        refuse(copy);
    struct Rule* rule = &rules[rule_count];
    rule->call = -1;
    for (int c = 0; c < CALLS; ++c)
        if (strcmp(fields[0], CALL_NAMES[c]) == 0)
            rule->call = c;
    char* end = fields[1];
    if (strcmp(fields[1], "*") == 0) {
        rule->first = 1;
        rule->last = (unsigned long)-1;
        end = fields[1] + 1;
    } else {
        rule->first = rule->last = strtoul(fields[1], &end, 10);
        if (*end == '+') {
            rule->last = (unsigned long)-1;
            ++end;
        } else if (*end == '-') {
            rule->last = strtoul(end + 1, &end, 10);
        }
    }
    rule->error = error_of(fields[2]);
    if (rule->call < 0 || end == fields[1] || *end != '\0' || rule->first == 0 || rule->last < rule->first
        || rule->error == 0)
        refuse(copy);
    if (fields[3] != NULL) {
        snprintf(rule->match, sizeof rule->match, "%s", fields[3]);
        matched_calls[rule->call] = 1;
    }
    ++rule_count;
}

__attribute__((constructor)) static void read_rules(void)
{
    const char* given = getenv("LINEND_FAULT");
    if (given == NULL)
        return;
    char text[4096];
    snprintf(text, sizeof text, "%s", given);
    for (char* rule = strtok(text, ","); rule != NULL; rule = strtok(NULL, ","))
        read_rule(rule);
}

__attribute__((destructor)) static void write_counts(void)
{
    const char* name = getenv("LINEND_FAULT_COUNTS");
    if (name == NULL)
        return;
    FILE* f = fopen(name, "w");
    if (f == NULL)
        return;
    for (int c = 0; c < CALLS; ++c)
        if (atomic_load(&made[c]) > 0)
            fprintf(f, "%s %lu %lu\n", CALL_NAMES[c], atomic_load(&made[c]), atomic_load(&failed[c]));
    fclose(f);
}

/* Whether `text` holds `wanted`; where `wanted` ends in '$', only at the
 * end of `text`. */
static int contains(const char* text, const char* wanted)
{
    if (text == NULL)
        return 0;
    size_t length = strlen(wanted);
    if (length == 0 || wanted[length - 1] != '$')
        return strstr(text, wanted) != NULL;
    size_t text_length = strlen(text);
    return text_length >= length - 1 && strncmp(text + text_length - (length - 1), wanted, length - 1) == 0;
}

/* Counts a call of `call` whose arguments read as `a` and `b` (either may
 * be null); the error it is to fail with, or 0 where it is made. */
static int fault(int call, const char* a, const char* b)
{
    atomic_fetch_add(&made[call], 1);
    for (int i = 0; i < rule_count; ++i) {
        struct Rule* rule = &rules[i];
        if (rule->call != call || (rule->match[0] != '\0' && !contains(a, rule->match) && !contains(b, rule->match)))
            continue;
        unsigned long n = atomic_fetch_add(&rule->seen, 1) + 1;
        if (n >= rule->first && n <= rule->last) {
            atomic_fetch_add(&failed[call], 1);
            return rule->error;
        }
    }
    return 0;
}

/* The same for a call on the descriptor `fd`, read as its path. */
static int fault_on(int call, int fd)
{
    char link[64];
    char path[4096] = "";
    if (matched_calls[call]) {
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        path[n > 0 ? n : 0] = '\0';
    }
    return fault(call, path, NULL);
}

static const char* request_name(unsigned long request, char* hex, size_t size)
{
    switch (request) {
    case FS_IOC_GETFLAGS: return "FS_IOC_GETFLAGS";
    case FS_IOC_SETFLAGS: return "FS_IOC_SETFLAGS";
    case FS_IOC_FSGETXATTR: return "FS_IOC_FSGETXATTR";
    case FS_IOC_FSSETXATTR: return "FS_IOC_FSSETXATTR";
    default: snprintf(hex, size, "0x%lx", request); return hex;
    }
}

/* The next definition of `name`, the C library's. */
#define NEXT(name, result, parameters)                                      \
    static result(*next_##name) parameters;                                 \
    if (next_##name == NULL) {                                              \
        void* found = dlsym(RTLD_NEXT, #name);                              \
        memcpy(&next_##name, &found, sizeof found);                         \
    }

#define FAIL_IF(error)                                                      \
    do {                                                                    \
        int e = (error);                                                    \
        if (e != 0) {                                                       \
            errno = e;                                                      \
            return -1;                                                      \
        }                                                                   \
    } while (0)

static int takes_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* The error an openat of `path` with `flags` is to fail with, or 0. */
static int open_fault(const char* path, int flags)
{
    int error = (flags & O_TMPFILE) == O_TMPFILE ? fault(TMPFILE, path, NULL) : 0;
    return error != 0 ? error : fault(OPENAT, path, NULL);
}

int openat(int dir, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    FAIL_IF(open_fault(path, flags));
    NEXT(openat, int, (int, const char*, int, ...));
    return next_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    FAIL_IF(open_fault(path, flags));
    NEXT(openat64, int, (int, const char*, int, ...));
    return next_openat64(dir, path, flags, mode);
}

int __openat_2(int dir, const char* path, int flags)
{
    FAIL_IF(open_fault(path, flags));
    NEXT(__openat_2, int, (int, const char*, int));
    return next___openat_2(dir, path, flags);
}

int __openat64_2(int dir, const char* path, int flags)
{
    FAIL_IF(open_fault(path, flags));
    NEXT(__openat64_2, int, (int, const char*, int));
    return next___openat64_2(dir, path, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags)
{
    FAIL_IF(fault(LINKAT, from, to));
    NEXT(linkat, int, (int, const char*, int, const char*, int));
    return next_linkat(from_dir, from, to_dir, to, flags);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)
{
    FAIL_IF(fault(RENAMEAT2, from, to));
    NEXT(renameat2, int, (int, const char*, int, const char*, unsigned));
    return next_renameat2(from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    FAIL_IF(fault(RENAMEAT, from, to));
    NEXT(renameat, int, (int, const char*, int, const char*));
    return next_renameat(from_dir, from, to_dir, to);
}

int unlinkat(int dir, const char* path, int flags)
{
    FAIL_IF(fault(UNLINKAT, path, NULL));
    NEXT(unlinkat, int, (int, const char*, int));
    return next_unlinkat(dir, path, flags);
}

int fstatat(int dir, const char* path, struct stat* st, int flags)
{
    FAIL_IF(fault(FSTATAT, path, NULL));
    NEXT(fstatat, int, (int, const char*, struct stat*, int));
    return next_fstatat(dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags)
{
    FAIL_IF(fault(FSTATAT, path, NULL));
    NEXT(fstatat64, int, (int, const char*, struct stat64*, int));
    return next_fstatat64(dir, path, st, flags);
}

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st)
{
    FAIL_IF(fault(FSTATAT, path, NULL));
    NEXT(statx, int, (int, const char*, int, unsigned, struct statx*));
    return next_statx(dir, path, flags, mask, st);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    FAIL_IF(fault_on(FCHOWN, fd));
    NEXT(fchown, int, (int, uid_t, gid_t));
    return next_fchown(fd, owner, group);
}

int fchmod(int fd, mode_t mode)
{
    FAIL_IF(fault_on(FCHMOD, fd));
    NEXT(fchmod, int, (int, mode_t));
    return next_fchmod(fd, mode);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    FAIL_IF(fault(FSETXATTR, name, NULL));
    NEXT(fsetxattr, int, (int, const char*, const void*, size_t, int));
    return next_fsetxattr(fd, name, value, size, flags);
}

int futimens(int fd, const struct timespec times[2])
{
    FAIL_IF(fault_on(FUTIMENS, fd));
    NEXT(futimens, int, (int, const struct timespec*));
    return next_futimens(fd, times);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* argument = va_arg(ap, void*);
    va_end(ap);
    char hex[32];
    FAIL_IF(fault(IOCTL, request_name(request, hex, sizeof hex), NULL));
    NEXT(ioctl, int, (int, unsigned long, ...));
    return next_ioctl(fd, request, argument);
}

int fsync(int fd)
{
    FAIL_IF(fault_on(FSYNC, fd));
    NEXT(fsync, int, (int));
    return next_fsync(fd);
}

int syncfs(int fd)
{
    FAIL_IF(fault_on(SYNCFS, fd));
    NEXT(syncfs, int, (int));
    return next_syncfs(fd);
}

int flock(int fd, int operation)
{
    FAIL_IF(fault_on(FLOCK, fd));
    NEXT(flock, int, (int, int));
    return next_flock(fd, operation);
}

ssize_t copy_file_range(int from, off_t* from_offset, int to, off_t* to_offset, size_t size, unsigned flags)
{
    FAIL_IF(fault_on(COPY_FILE_RANGE, from));
    NEXT(copy_file_range, ssize_t, (int, off_t*, int, off_t*, size_t, unsigned));
    return next_copy_file_range(from, from_offset, to, to_offset, size, flags);
}

ssize_t read(int fd, void* data, size_t size)
{
    FAIL_IF(fault_on(READ, fd));
    NEXT(read, ssize_t, (int, void*, size_t));
    return next_read(fd, data, size);
}

int fstat(int fd, struct stat* st)
{
    FAIL_IF(fault_on(FSTAT, fd));
    NEXT(fstat, int, (int, struct stat*));
    return next_fstat(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    FAIL_IF(fault_on(FSTAT, fd));
    NEXT(fstat64, int, (int, struct stat64*));
    return next_fstat64(fd, st);
}

/* The same calls made through syscall(). Six arguments are passed on
 * whatever the call takes, as the C library's own syscall() does. */
long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);
#define ARG(i) ((const char*)(intptr_t)a[i])
    char hex[32];
    int error = 0;
    switch (number) {
    case SYS_openat: error = open_fault(ARG(1), (int)a[2]); break;
    case SYS_linkat: error = fault(LINKAT, ARG(1), ARG(3)); break;
    case SYS_renameat2: error = fault(RENAMEAT2, ARG(1), ARG(3)); break;
#ifdef SYS_renameat
    case SYS_renameat: error = fault(RENAMEAT, ARG(1), ARG(3)); break;
#endif
    case SYS_unlinkat: error = fault(UNLINKAT, ARG(1), NULL); break;
#ifdef SYS_newfstatat
    case SYS_newfstatat: error = fault(FSTATAT, ARG(1), NULL); break;
#endif
#ifdef SYS_fstatat64
    case SYS_fstatat64: error = fault(FSTATAT, ARG(1), NULL); break;
#endif
    case SYS_statx: error = fault(FSTATAT, ARG(1), NULL); break;
    case SYS_fchown: error = fault_on(FCHOWN, (int)a[0]); break;
    case SYS_fchmod: error = fault_on(FCHMOD, (int)a[0]); break;
    case SYS_fsetxattr: error = fault(FSETXATTR, ARG(1), NULL); break;
    case SYS_utimensat:
        if (a[1] == 0)
            error = fault_on(FUTIMENS, (int)a[0]);
        break;
    case SYS_ioctl: error = fault(IOCTL, request_name((unsigned long)a[1], hex, sizeof hex), NULL); break;
    case SYS_fsync: error = fault_on(FSYNC, (int)a[0]); break;
    case SYS_syncfs: error = fault_on(SYNCFS, (int)a[0]); break;
    case SYS_flock: error = fault_on(FLOCK, (int)a[0]); break;
    case SYS_copy_file_range: error = fault_on(COPY_FILE_RANGE, (int)a[0]); break;
    case SYS_read: error = fault_on(READ, (int)a[0]); break;
    case SYS_fstat: error = fault_on(FSTAT, (int)a[0]); break;
    default: break;
    }
#undef ARG
    FAIL_IF(error);
    NEXT(syscall, long, (long, ...));
    return next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
