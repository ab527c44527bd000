// preload_first LIBRARIES PROGRAM [ARGUMENT...]: runs PROGRAM with the
// space-separated LIBRARIES preloaded before those that LD_PRELOAD names
// already. The fault-injection test puts it between fiu-run and linend.
// Linked statically, so that the libraries preloaded for linend never
// reach this program itself.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: preload_first LIBRARIES PROGRAM [ARGUMENT...]\n");
        return 127;
    }
    std::string list = argv[1];
    const char* given = std::getenv("LD_PRELOAD");
    if (given != nullptr && given[0] != '\0') {
        list += ' ';
        list += given;
    }
    if (setenv("LD_PRELOAD", list.c_str(), 1) != 0) {
        std::fprintf(stderr, "preload_first: %s\n", std::strerror(errno));
        return 127;
    }
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "preload_first: %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
