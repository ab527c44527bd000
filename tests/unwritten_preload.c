/* Preloaded into the built program: the system's account of its memory,
 * /proc/meminfo, is read from the file that LINEND_MEMINFO names. A run
 * then sees as much data not yet on the disk as the test puts there, and
 * flushes its files as it would beside that much of other programs'. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

/* The path to open in place of `path`. */
static const char* in_place_of(const char* path)
{
    const char* fake = getenv("LINEND_MEMINFO");
    return fake != NULL && path != NULL && strcmp(path, "/proc/meminfo") == 0 ? fake : path;
}

typedef int (*Open)(const char*, int, ...);
typedef int (*OpenAt)(int, const char*, int, ...);

/* The next definition of `name`, the C library's. */
static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

/* The mode argument, where the flags ask for one. */
#define MODE_OF(flags, last) \
    mode_t mode = 0; \
    if (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE) { \
        va_list args; \
        va_start(args, last); \
        mode = va_arg(args, mode_t); \
        va_end(args); \
    }

int open(const char* path, int flags, ...)
{
    MODE_OF(flags, flags)
    Open real;
    void* found = next("open");
    memcpy(&real, &found, sizeof found);
    return real(in_place_of(path), flags, mode);
}

int open64(const char* path, int flags, ...)
{
    MODE_OF(flags, flags)
    Open real;
    void* found = next("open64");
    memcpy(&real, &found, sizeof found);
    return real(in_place_of(path), flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    MODE_OF(flags, flags)
    OpenAt real;
    void* found = next("openat");
    memcpy(&real, &found, sizeof found);
    return real(dir, in_place_of(path), flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    MODE_OF(flags, flags)
    OpenAt real;
    void* found = next("openat64");
    memcpy(&real, &found, sizeof found);
    return real(dir, in_place_of(path), flags, mode);
}
