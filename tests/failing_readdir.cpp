// readdir replaced in the test program; the system's own is found behind it.
#include "failing_readdir.h"

#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>

ReaddirFault readdir_fault;

extern "C" struct dirent* readdir(DIR* dir)
{
    using Readdir = struct dirent* (*)(DIR*);
    // RTLD_NEXT skips this definition, so the call below does not recurse.
    static const auto system_readdir = reinterpret_cast<Readdir>(dlsym(RTLD_NEXT, "readdir"));
    ReaddirFault& fault = readdir_fault;
    // With after = 2, two entries pass and the third call fails, as does each later one while
    // armed; the count is shared by all directory streams.
    if (fault.armed && fault.delivered >= fault.after) {
        errno = fault.error;
        return nullptr;
    }
    struct dirent* entry = system_readdir(dir);
    if (fault.armed && entry != nullptr) {
        ++fault.delivered;
        if (fault.names != nullptr)
            fault.names->push_back(entry->d_name);
    }
    return entry;
}
