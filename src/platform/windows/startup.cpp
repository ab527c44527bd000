// The flagged argument vector on Windows.
//
// The command shell hands the program its command line unexpanded, so the
// program splits it itself, by the C runtime's rules. An argument that
// held a quotation mark is exempt from wildcard expansion: "*.txt" is a
// name, *.txt a pattern.
#include "platform/startup.h"
#include "calls.h"
#include "command_line_split.h"

#include "platform/console.h"
#include "platform/memory.h"

#include <cstring>
#include <cwchar>
#include <windows.h>

// The C runtime expands no wildcards of its own.
extern "C" {
extern int _dowildcard;
int _dowildcard = 0;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads the program name at `p` (quotes delimit it; backslashes are
// ordinary) into `out`; returns where the arguments begin.
const char* read_program_name(const char* p, char* out, ArgFlags* flags)
{
    bool quoted = false;
    *flags = 0;
    for (; *p != '\0' && (quoted || !is_blank(*p)); ++p) {
        if (*p == '"')
            quoted = !quoted;
        else
            *out++ = *p;
    }
    *out = '\0';
    return p;
}

// Reads one argument at `p` into `out`; returns where it ends.
const char* read_argument(const char* p, char* out, ArgFlags* flags)
{
    bool quoted = false;
    *flags = 0;
    while (*p != '\0' && (quoted || !is_blank(*p))) {
        std::size_t backslashes = 0;
        while (*p == '\\') {
            ++backslashes;
            ++p;
        }
        if (*p != '"') {
            for (; backslashes > 0; --backslashes)
                *out++ = '\\';
            if (*p != '\0' && (quoted || !is_blank(*p)))
                *out++ = *p++;
            continue;
        }
        *flags = ARG_FLAGS_EXEMPT;
        for (std::size_t i = 0; i < backslashes / 2; ++i)
            *out++ = '\\';
        if (backslashes % 2 == 1) {
            *out++ = '"';           // \" is a quotation mark
        } else if (quoted && p[1] == '"') {
            *out++ = '"';           // "" inside quotes is one
            ++p;
        } else {
            quoted = !quoted;
        }
        ++p;
    }
    *out = '\0';
    return p;
}

} // namespace

bool split_command_line(const char* line, int& argc, char**& argv)
{
    std::size_t length = std::strlen(line);
    // Each argument takes no more bytes than its text and the blank after
    // it: its flag byte and terminator fit in the room of the two.
    auto storage = static_cast<char*>(memory_allocate(2 * length + 4));
    auto vector = static_cast<char**>(memory_allocate((length / 2 + 3) * sizeof(char*)));
    if (storage == nullptr || vector == nullptr)
        return false;
    int count = 0;
    char* out = storage;
    ArgFlags flags;
    const char* p = read_program_name(line, out + 1, &flags);
    for (;;) {
        *out = static_cast<char>(flags);
        vector[count++] = out + 1;
        out += std::strlen(out + 1) + 2;
        while (is_blank(*p))
            ++p;
        if (*p == '\0')
            break;
        p = read_argument(p, out + 1, &flags);
    }
    vector[count] = nullptr;
    argc = count;
    argv = vector;
    return true;
}

void open_standard_descriptors()
{
    // Nothing to do: a missing standard handle is a null one, and no file
    // the program opens can come to be taken for it, as a POSIX descriptor
    // number can.
}

bool start_up(int& argc, char**& argv)
{
    // The command line as the system holds it, in UTF-16, so that no name
    // on it is lost to the code page; then in UTF-8, as every name inside.
    const wchar_t* wide = GetCommandLineW();
    std::size_t length = std::wcslen(wide);
    auto line = static_cast<char*>(memory_allocate(UTF8_BYTES_PER_UNIT * length + 1));
    if (line == nullptr)
        return false;
    line[utf8_from_utf16(wide, length, line)] = '\0';
    return split_command_line(line, argc, argv);
}
