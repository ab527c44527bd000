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
        exit_out_of_memory();
    for (int i = 0; i < argc; ++i) {
        std::size_t length = std::strlen(argv[i]);
        auto block = static_cast<char*>(memory_allocate(length + 2));
        if (block == nullptr)
            exit_out_of_memory();
        block[0] = static_cast<char>(flags_for(i, argv[i]));
        std::memcpy(block + 1, argv[i], length + 1);
        vector[i] = block + 1;
    }
    vector[argc] = nullptr;
    argv = vector;
}
