// The tables every operating system fills in its own way, kept in one place.
#include "code_page.h"

#include <array>
#include <cstring>

namespace {

using Table = std::array<unsigned char, 256>;

constexpr Table ascii_upper_case()
{
    Table table{};
    for (int b = 0; b < 256; ++b)
        table[b] = static_cast<unsigned char>(b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b);
    return table;
}

Table lead_bytes{};
// Until the locale is read, the letters are those of ASCII.
Table upper_case = ascii_upper_case();
std::array<char32_t, 256> characters{};
bool names_in_utf8 = false;

} // namespace

const unsigned char* lead_byte_table()
{
    return lead_bytes.data();
}

const unsigned char* upper_case_table()
{
    return upper_case.data();
}

const char32_t* code_page_characters()
{
    return names_in_utf8 ? characters.data() : nullptr;
}

void set_lead_byte_table(const unsigned char table[256])
{
    std::memcpy(lead_bytes.data(), table, lead_bytes.size());
}

void set_upper_case_table(const unsigned char table[256])
{
    std::memcpy(upper_case.data(), table, upper_case.size());
}

void set_code_page_characters(const char32_t table[256])
{
    names_in_utf8 = table != nullptr;
    if (names_in_utf8)
        std::memcpy(characters.data(), table, sizeof(char32_t) * characters.size());
}
