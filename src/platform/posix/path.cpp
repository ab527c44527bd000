// Paths on POSIX systems: '/' alone separates their components.
#include "platform/path.h"

#include <cstring>

// Splits a path at its last slash into directory and base, and joins such a pair again; "." stands
// for no directory part, so joining drops it.
const char PATH_SEPARATORS[] = "/";
const char NETWORK_PATH_SEPARATORS[] = "/";
const char SECOND_BYTE_SEPARATORS[] = "";

void split_file_name(const char* name, std::string* directory, std::string* base)
{
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) {
        directory->assign(1, '.');
        base->assign(name);
        return;
    }
    base->assign(slash + 1);
    // "a//b" lies in "a", "/b" in "/".
    const char* end = slash;
    while (end > name && end[-1] == '/')
        --end;
    if (end == name)
        directory->assign(1, '/');
    else
        directory->assign(name, static_cast<std::size_t>(end - name));
}

std::string join_file_name(const std::string& directory, const char* base)
{
    if (directory == ".")
        return base;
    std::size_t length = std::strlen(base);
    // back() needs a non-empty string; split_file_name never yields an empty directory.
    bool separated = directory.back() == '/';
    // Filling with '/' puts the separator in place beforehand: "a" and "b" give "///", then "a/b"
    // once both copies are made.
    std::string joined(directory.size() + (separated ? 0 : 1) + length, '/');
    directory.copy(joined.data(), directory.size());
    std::memcpy(joined.data() + joined.size() - length, base, length);
    return joined;
}
