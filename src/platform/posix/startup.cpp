// The standard descriptors and the flagged argument vector on POSIX systems.
//
// A process may be started with descriptor 0, 1 or 2 closed. The first
// file the run opened would then take that number. A report written to
// the error stream would land in it: in a file being converted, or in its
// temporary file. So each of the three that is closed is opened on
// /dev/null before anything else can open a file.
//
// The shell has already expanded every pattern that matched something, and
// a name it produced must not be expanded again. So an argument holding a
// wildcard that names an existing directory entry exactly as typed is
// exempt. Every other argument is unmarked.
#include "platform/startup.h"

#include "platform/console.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "calls.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char NULL_DEVICE[] = "/dev/null";

// Whether descriptor `fd` is closed. Any other failure of the query leaves
// it taken, as it is safest to assume.
bool is_closed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// "/dev/null: <text>" on the error stream, for `error`; it goes nowhere
// where descriptor 2 is closed too.
void report_null_device(Error error)
{
    char text[256];
    error_text(error.number, text, sizeof text);
    char line[sizeof NULL_DEVICE + 2 + sizeof text + 1];
    std::size_t length = sizeof NULL_DEVICE - 1;
    std::memcpy(line, NULL_DEVICE, length);
    std::memcpy(line + length, ": ", 2);
    length += 2;
    std::size_t text_length = std::strlen(text);
    std::memcpy(line + length, text, text_length);
    length += text_length;
    line[length++] = '\n';
    write_error_stream(line, length);
}

ArgFlags flags_for(int index, const char* argument)
{
    struct stat st;
    if (index > 0 && std::strpbrk(argument, "?*") != nullptr && lstat(argument, &st) == 0)
        return ARG_FLAGS_EXEMPT;
    return 0;
}

} // namespace

void open_standard_descriptors()
{
    // A file that grows past the size limit is a write that fails, with
    // "File too large", and the run goes on: not a signal that ends it.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!is_closed(fd))
            continue;
        // open() takes the lowest free number, and every lower one is open
        // by now: this one. Not close-on-exec: it stands for the stream.
        int flags = (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY;
        int opened = retry_on_eintr([&] { return open(NULL_DEVICE, flags); });
        if (opened == fd)
            continue;
        // Only another thread could have taken the number, and there is
        // none yet; taken as the failure it would be.
        Error error = opened < 0 ? system_error() : Error(EBADF);
        if (opened >= 0 && close(opened) != 0)
            error = system_error();
        // Going on would leave the number free for the first file the run
        // opens. Nothing is touched yet: stopping here is the one safe
        // outcome, with the status of a run that converted nothing it was
        // asked to.
        report_null_device(error);
        exit_process(2);
    }
}

bool start_up(int& argc, char**& argv)
{
    auto vector = static_cast<char**>(memory_allocate((argc + 1) * sizeof(char*)));
    if (vector == nullptr)
        return false;
    for (int i = 0; i < argc; ++i) {
        std::size_t length = std::strlen(argv[i]);
        auto block = static_cast<char*>(memory_allocate(length + 2));
        if (block == nullptr)
            return false;
        block[0] = static_cast<char>(flags_for(i, argv[i]));
        std::memcpy(block + 1, argv[i], length + 1);
        vector[i] = block + 1;
    }
    vector[argc] = nullptr;
    argv = vector;
    return true;
}
