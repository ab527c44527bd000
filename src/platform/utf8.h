// Characters of names in UTF-8, one at a time. Names on Windows are UTF-16
// and may hold a surrogate without its pair. Inside the program they are
// in UTF-8, and such a surrogate is written as any other character of
// three bytes would be. So every name the system holds comes back to it
// unchanged.
#pragma once

#include <cstddef>

inline constexpr char32_t LAST_CHARACTER = 0x10FFFF;
inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
// The most bytes a character takes.
inline constexpr std::size_t UTF8_LONGEST = 4;

inline bool is_surrogate(char32_t code)
{
    return code >= 0xD800 && code <= 0xDFFF;
}

// The bytes `code` takes in UTF-8.
inline std::size_t utf8_length(char32_t code)
{
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

// Writes `code` (at most LAST_CHARACTER) at `out`; the bytes written.
inline std::size_t utf8_encode(char32_t code, char* out)
{
    std::size_t length = utf8_length(code);
    if (length == 1) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    static constexpr unsigned char FIRST[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (std::size_t i = length; i-- > 1;) {
        out[i] = static_cast<char>(0x80 | (code & 0x3F));
        code >>= 6;
    }
    out[0] = static_cast<char>(FIRST[length] | code);
    return length;
}

// Puts the character that the `available` bytes at `p` begin with in
// `*code`, and returns the bytes it takes. 0 where they begin none: a byte
// that cannot begin one, a sequence cut short or longer than the character
// needs, a character past LAST_CHARACTER. A NUL ends the bytes available.
inline std::size_t utf8_decode(const char* p, std::size_t available, char32_t* code)
{
    if (available == 0)
        return 0;
    auto first = static_cast<unsigned char>(p[0]);
    if (first < 0x80) {
        *code = first;
        return 1;
    }
    std::size_t length = first >= 0xF8 ? 0 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
    if (length == 0 || length > available)
        return 0;
    char32_t value = first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(p[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (next & 0x3F);
    }
    if (value > LAST_CHARACTER || utf8_length(value) != length)
        return 0;
    *code = value;
    return length;
}
