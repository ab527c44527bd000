// Preloaded before the fault injection's library: a write to the error
// stream that an injected fault fails is made all the same, straight to
// the system. The fault injection still draws its chance for that write,
// as it does without this library, so a run makes the same faults either
// way; the test then sees every report the program gives.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    ssize_t n = next(fd, data, size);
    if (n < 0 && fd == STDERR_FILENO)
        n = syscall(SYS_write, fd, data, size);
    return n;
}
