// Drive queries with answers the test gives, counted.
#pragma once

#include "platform/drive.h"

#include <map>
#include <set>
#include <string>
#include <vector>

struct FakeDrives {
    // Directory parts as typed and their drives; a part not listed names
    // no drive (the current one holds it).
    std::map<std::string, DriveId> directories;
    DriveId current = 100;
    // File system names; a drive not listed fails the query.
    std::map<DriveId, std::string> file_systems;
    std::map<DriveId, int> queries;
    int current_queries = 0;
    // Paths whose look-up finds no entry (a name in lower case on a CD
    // with Rock Ridge names), and paths whose look-up fails; any other
    // path names an entry, as on a drive that looks names up without
    // regard to case. Every look-up, in order.
    std::set<std::string> no_entry;
    std::set<std::string> lookup_fails;
    std::vector<std::string> lookups;
};

extern FakeDrives fake_drives;
