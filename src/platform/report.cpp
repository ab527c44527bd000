// The report line of a file, on every system.
#include "report.h"

#include "code_page.h"
#include "console.h"

#include <cstdio>
#include <cstring>

namespace {

// One report line, put together in a block of its own. It is written as
// one write where it fits, so that lines of runs sharing the stream do not
// interleave. A longer one goes out in pieces.
struct Line {
    char bytes[4096];
    std::size_t length = 0;
};

void put(Line& line, const char* text, std::size_t length)
{
    if (line.length + length > sizeof line.bytes) {
        write_error_stream(line.bytes, line.length);
        line.length = 0;
        if (length > sizeof line.bytes) {
            write_error_stream(text, length);
            return;
        }
    }
    std::memcpy(line.bytes + line.length, text, length);
    line.length += length;
}

// A byte that could end the line, or steer a terminal.
bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Whether `p` begins a double-byte character: a lead byte, and after it a
// byte that may end one (0x40 and up, never a control byte), which may be
// a backslash's.
bool double_byte_at(const unsigned char* p)
{
    return lead_byte_table()[p[0]] != 0 && p[1] >= 0x40 && p[1] != 0x7F;
}

// Whether the name holds a control byte.
bool needs_escapes(const char* name)
{
    for (auto p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        if (double_byte_at(p))
            ++p;
        else if (is_control(*p))
            return true;
    }
    return false;
}

// Puts `name` as a report shows it. In a name that holds a control byte,
// that byte is written as a backslash escape (\n, \033) and each backslash
// as two, so that the name reads back whole. A double-byte character,
// whose second byte may be a backslash's, stays as it is.
void put_name(Line& line, const char* name)
{
    if (!needs_escapes(name)) {
        put(line, name, std::strlen(name));
        return;
    }
    static constexpr char NAMED[] = "abtnvfr";  // \a (7) to \r (13)
    for (auto p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        char shown[4];
        std::size_t length = 0;
        unsigned char c = *p;
        if (double_byte_at(p)) {
            shown[length++] = static_cast<char>(c);
            shown[length++] = static_cast<char>(*++p);
        } else if (c == '\\') {
            shown[length++] = '\\';
            shown[length++] = '\\';
        } else if (c >= 7 && c <= 13) {
            shown[length++] = '\\';
            shown[length++] = NAMED[c - 7];
        } else if (is_control(c)) {
            shown[length++] = '\\';
            shown[length++] = static_cast<char>('0' + (c >> 6));
            shown[length++] = static_cast<char>('0' + (c >> 3 & 7));
            shown[length++] = static_cast<char>('0' + (c & 7));
        } else {
            shown[length++] = static_cast<char>(c);
        }
        put(line, shown, length);
    }
}

// The line of `names` (`count` of them, the empty ones left out), each
// with ": " after it, then the text of `error` and a newline.
void report(const char* const* names, std::size_t count, Error error)
{
    char text[256];
    error_text(error.number, text, sizeof text);
    Line line;
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == nullptr || names[i][0] == '\0')
            continue;
        put_name(line, names[i]);
        put(line, ": ", 2);
    }
    put(line, text, std::strlen(text));
    put(line, "\n", 1);
    write_error_stream(line.bytes, line.length);
}

} // namespace

void report_file_error(const char* name, Error error)
{
    report(&name, 1, error);
}

void report_file_error(const char* name, const char* cause, Error error)
{
    const char* parts[] = {name, cause};
    report(parts, 2, error);
}
