// Drive queries with answers the test gives, counted.
#pragma once

#include "platform/drive.h"

#include <map>
#include <string>

struct FakeDrives {
    // Directory parts as typed and their drives; a part not listed names
    // no drive (the current one holds it).
    std::map<std::string, DriveId> directories;
    DriveId current = 100;
    // File system names; a drive not listed fails the query.
    std::map<DriveId, std::string> file_systems;
    std::map<DriveId, int> queries;
    int current_queries = 0;
};

extern FakeDrives fake_drives;
