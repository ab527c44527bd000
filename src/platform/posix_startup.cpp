// The flagged argument vector on POSIX systems.
//
// The shell has already expanded every pattern that matched something, so
// a name it produced must not be expanded again: an argument holding a
// wildcard that names an existing directory entry exactly as typed is
// exempt. Every other argument is unmarked.
#include "startup.h"

#include "console.h"
#include "memory.h"

#include <cstring>
#include <sys/stat.h>

namespace {

[[noreturn]] void out_of_memory()
{
    static const char message[] = "Out of memory while expanding wildcards\n";
    write_error_stream(message, sizeof message - 1);
    exit_process(255);
}

ArgFlags flags_for(int index, const char* argument)
{
    struct stat st;
    if (index > 0 && std::strpbrk(argument, "?*") != nullptr && lstat(argument, &st) == 0)
        return ARG_FLAGS_EXEMPT;
    return 0;
}

} // namespace

void start_up(int& argc, char**& argv)
{
    auto vector = static_cast<char**>(memory_allocate((argc + 1) * sizeof(char*)));
    if (vector == nullptr)
        out_of_memory();
    for (int i = 0; i < argc; ++i) {
        std::size_t length = std::strlen(argv[i]);
        auto block = static_cast<char*>(memory_allocate(length + 2));
        if (block == nullptr)
            out_of_memory();
        block[0] = static_cast<char>(flags_for(i, argv[i]));
        std::memcpy(block + 1, argv[i], length + 1);
        vector[i] = block + 1;
    }
    vector[argc] = nullptr;
    argv = vector;
}
