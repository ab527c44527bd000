// The file name part of a path and the pattern matcher, with random
// lead-byte tables. Input: 32 bytes of lead-byte bits, then a path, a
// pattern and a name, each ended by a NUL byte.
#include "cli/cli.h"
#include "platform/code_page.h"
#include "platform/path.h"
#include "platform/posix/pattern_match.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Whether `name` matches `pattern`, by the definition: matches[i][j] says
// whether the pattern from i matches the name from j.
bool model_matches(const std::string& pattern, const std::string& name)
{
    std::vector<std::vector<char>> matches(pattern.size() + 1, std::vector<char>(name.size() + 1, 0));
    matches[pattern.size()][name.size()] = 1;
    for (std::size_t i = pattern.size(); i-- > 0;)
        for (std::size_t j = name.size() + 1; j-- > 0;) {
            bool more = j < name.size();
            if (pattern[i] == '*')
                matches[i][j] = matches[i + 1][j] || (more && matches[i][j + 1]);
            else
                matches[i][j] = more && (pattern[i] == '?' || pattern[i] == name[j]) && matches[i + 1][j + 1];
        }
    return matches[0][0] != 0;
}

// The start of the last component, by the definition: after the last
// separator that is not the second byte of a double-byte character; only
// the separators that can be second bytes are.
std::size_t model_name_part(const std::string& path, const unsigned char* lead)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        bool pairs = lead[c] != 0 && i + 1 < path.size()
            && (!is_path_separator(static_cast<unsigned char>(path[i + 1]))
                || is_one_of(static_cast<unsigned char>(path[i + 1]), SECOND_BYTE_SEPARATORS));
        if (pairs)
            ++i;
        else if (is_path_separator(c))
            start = i + 1;
    }
    return start;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    if (size < 32)
        return 0;
    unsigned char lead[256];
    for (int c = 0; c < 256; ++c)
        lead[c] = (data[c / 8] >> (c % 8)) & 1;
    lead[0] = 0;
    set_lead_byte_table(lead);
    std::string rest(reinterpret_cast<const char*>(data + 32), size - 32);
    std::string parts[3];
    std::size_t at = 0;
    for (std::string& part : parts) {
        std::size_t end = rest.find('\0', at);
        part = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? rest.size() : end + 1;
    }

    // An exactly sized copy, so that a read past the terminator is seen.
    char* path = static_cast<char*>(std::malloc(parts[0].size() + 1));
    std::memcpy(path, parts[0].c_str(), parts[0].size() + 1);
    char* part = last_component(path);
    if (static_cast<std::size_t>(part - path) != model_name_part(parts[0], lead))
        std::abort();
    std::free(path);

    // Up to the first NUL of each, as the matcher sees them.
    std::string pattern(parts[1].c_str()), name(parts[2].c_str());
    if (pattern_matches(pattern.c_str(), name.c_str()) != model_matches(pattern, name))
        std::abort();
    return 0;
}
