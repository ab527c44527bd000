// Paths on Windows: '\' and '/' separate their components, and a drive's
// colon ends its drive ("C:name" is in the current directory of C:).
#include "platform/path.h"

const char PATH_SEPARATORS[] = "/\\:";
const char NETWORK_PATH_SEPARATORS[] = "/\\";
// In every double-byte code page of Windows, '\' is a second byte too;
// '/' and ':' never are.
const char SECOND_BYTE_SEPARATORS[] = "\\";

void split_file_name(const char* name, std::string* directory, std::string* base)
{
    // The directory part keeps its separator as typed: C: is the current
    // directory of drive C, C:\ its root, and a lone \ the root of the
    // current drive.
    const char* last = last_component(name);
    base->assign(last);
    if (last == name)
        directory->assign(1, '.');
    else
        directory->assign(name, static_cast<std::size_t>(last - name));
}

std::string join_file_name(const std::string& directory, const char* base)
{
    if (directory == ".")
        return base;
    std::string joined = directory;
    // Nothing after the last separator (or drive colon): it ends the
    // directory already.
    if (*last_component(joined.c_str()) != '\0')
        joined.push_back('\\');
    joined.append(base);
    return joined;
}
