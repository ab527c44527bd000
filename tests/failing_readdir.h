// readdir for the tests: the system's, or, while armed, one that fails
// after a chosen number of entries, as a directory read on a failing disk
// or network does.
#pragma once

#include <string>
#include <vector>

struct ReaddirFault {
    bool armed = false;
    int after = 0;          // entries the system delivers before the failure
    int error = 0;          // the error number of the failure
    int delivered = 0;      // entries delivered since it was armed
    // Where the names delivered go, if anywhere.
    std::vector<std::string>* names = nullptr;
};

extern ReaddirFault readdir_fault;
