// Letter case of generated names. "FAT" and "CDFS" mostly look names up
// without regard to case, and a pattern matches so there too. The names a
// search delivers there are put into lower case where the lower-case name
// still leads to the entry found. Not so on a CD whose Rock Ridge names
// are looked up with their case. The directory part typed before a name
// never changes. Each drive's file system is asked once per expansion.
#include "cli.h"

#include "platform/code_page.h"
#include "platform/drive.h"
#include "platform/path.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

unsigned char LOWER_CASE_MAP[256];

namespace {

struct DriveEntry {
    DriveId drive;
    DriveNameCase name_case;
};

// The drive case cache, cleared at both ends of an expansion.
struct DriveCaseCache {
    std::vector<DriveEntry> drives;
    bool current_known = false;
    DriveId current = 0;
    // The directory part last looked up, and what path_drive said of it.
    std::string last_directory;
    int last_directory_result = 0;
    DriveId last_directory_drive = 0;
    bool last_directory_known = false;
};

DriveCaseCache drive_case_cache;

DriveEntry& entry_for(DriveId drive)
{
    for (DriveEntry& e : drive_case_cache.drives)
        if (e.drive == drive)
            return e;
    drive_case_cache.drives.push_back({drive, DriveNameCase::NotQueried});
    return drive_case_cache.drives.back();
}

// The drive of the directory that the first `directory_length` bytes of
// `path` name, and a directory on it ("" for the current one); false if it
// cannot be told.
bool drive_of_directory(const char* path, std::size_t directory_length, DriveId* drive, const char** directory)
{
    DriveCaseCache& cache = drive_case_cache;
    if (!cache.last_directory_known || cache.last_directory.compare(0, std::string::npos, path,
                                                                    directory_length) != 0) {
        cache.last_directory.assign(path, directory_length);
        cache.last_directory_result = path_drive(path, directory_length, &cache.last_directory_drive);
        cache.last_directory_known = true;
    }
    if (cache.last_directory_result > 0) {
        *drive = cache.last_directory_drive;
        *directory = cache.last_directory.c_str();
        return true;
    }
    if (cache.last_directory_result < 0)
        return false;
    if (!cache.current_known && !current_drive(&cache.current))
        return false;
    cache.current_known = true;
    *drive = cache.current;
    *directory = "";
    return true;
}

DriveNameCase name_case_of(DriveId drive, const char* directory)
{
    DriveEntry& entry = entry_for(drive);
    if (entry.name_case == DriveNameCase::NotQueried) {
        char file_system[16];
        if (drive_file_system_name(drive, directory, file_system, sizeof file_system) != 0)
            return DriveNameCase::NotQueried;     // asked again for the next name
        bool folds = std::strcmp(file_system, "FAT") == 0 || std::strcmp(file_system, "CDFS") == 0;
        entry.name_case = folds ? DriveNameCase::FoldToLower : DriveNameCase::Preserve;
    }
    return entry.name_case;
}

// Puts the UTF-8 character at `p` in lower case, in place; returns the
// bytes it takes. It changes only where the code page (`characters`) has
// it as a byte of its own, whose lower-case form takes as many bytes in
// UTF-8. A character the code page lacks, or has only as two bytes, stays
// as it is, as does a byte that begins no character.
std::size_t put_character_in_lower_case(char* p, const char32_t* characters)
{
    char32_t code = 0;
    std::size_t length = utf8_decode(p, UTF8_LONGEST, &code);
    if (length == 0)
        return 1;
    int byte = code < 256 && characters[code] == code ? static_cast<int>(code) : -1;
    for (int b = 1; b < 256 && byte < 0; ++b)
        if (characters[b] == code)
            byte = b;
    if (byte < 0)
        return length;
    char32_t lower = characters[LOWER_CASE_MAP[byte]];
    if (lower != 0 && utf8_length(lower) == length)
        utf8_encode(lower, p);
    return length;
}

// `name` in lower case, in place: byte by byte, or where names are in
// UTF-8, character by character; both bytes of a double-byte character
// stay as they are.
void put_in_lower_case(char* name)
{
    const unsigned char* lead = lead_byte_table();
    const char32_t* characters = code_page_characters();
    for (char* p = name; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (lead[c] != 0) {
            if (p[1] == '\0')
                break;
            ++p;
        } else if (characters != nullptr) {
            p += put_character_in_lower_case(p, characters) - 1;
        } else {
            *p = static_cast<char>(LOWER_CASE_MAP[c]);
        }
    }
}

} // namespace

void build_lower_case_map()
{
    const unsigned char* upper = upper_case_table();
    for (int c = 0; c < 256; ++c)
        LOWER_CASE_MAP[c] = static_cast<unsigned char>(c);
    // Where several characters share one upper-case form, the highest wins.
    for (int c = 0; c < 256; ++c)
        if (upper[c] != c)
            LOWER_CASE_MAP[upper[c]] = static_cast<unsigned char>(c);
    for (int c = 'A'; c <= 'Z'; ++c)
        LOWER_CASE_MAP[c] = static_cast<unsigned char>(c - 'A' + 'a');
}

DriveNameCase directory_name_case(const char* path, std::size_t directory_length)
{
    // A network path names a server; three separators or more do not.
    if (is_network_path(path))
        return DriveNameCase::Preserve;
    DriveId drive;
    const char* directory;
    if (!drive_of_directory(path, directory_length, &drive, &directory))
        return DriveNameCase::NotQueried;
    return name_case_of(drive, directory);
}

void fold_found_names(char** paths, int count, std::size_t directory_length)
{
    // The names found, in byte order: a name whose lower-case form is
    // another of them is a name of its own in a directory that tells case.
    std::vector<const char*> found;
    found.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        found.push_back(paths[i] + directory_length);
    auto before = [](const char* a, const char* b) { return std::strcmp(a, b) < 0; };
    std::sort(found.begin(), found.end(), before);
    // Whether the directory finds an entry by its name in lower case, told
    // by the first name that changes; where the look-up fails, the next
    // one asks again.
    int reaches = -1;
    std::vector<int> folded;
    std::string lower;
    for (int i = 0; i < count && reaches != 0; ++i) {
        if (directory_name_case(paths[i], directory_length) != DriveNameCase::FoldToLower)
            continue;
        lower.assign(paths[i]);
        put_in_lower_case(lower.data() + directory_length);
        const char* name = lower.c_str() + directory_length;
        if (lower == paths[i] || std::binary_search(found.begin(), found.end(), name, before))
            continue;
        if (reaches < 0)
            reaches = path_names_entry(lower.c_str());
        if (reaches > 0)
            folded.push_back(i);
    }
    for (int i : folded)
        put_in_lower_case(paths[i] + directory_length);
}

void reset_drive_case_cache()
{
    drive_case_cache = DriveCaseCache();
}
