// The tables every operating system fills in its own way, kept in one place.
#include "code_page.h"

#include <cstring>

namespace {
unsigned char lead_bytes[256];
unsigned char upper_case[256];
}

const unsigned char* lead_byte_table()
{
    return lead_bytes;
}

const unsigned char* upper_case_table()
{
    return upper_case;
}

void set_lead_byte_table(const unsigned char table[256])
{
    std::memcpy(lead_bytes, table, sizeof lead_bytes);
}

void set_upper_case_table(const unsigned char table[256])
{
    std::memcpy(upper_case, table, sizeof upper_case);
}
