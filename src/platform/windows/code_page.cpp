// The code page tables from the system's active code page. Names are in
// UTF-8 inside the program, whatever the code page: they have no lead
// bytes, and reach the code page's letters through its characters.
#include "platform/code_page.h"

#include <windows.h>

void load_code_page()
{
    unsigned char lead[256] = {};
    CPINFO info;
    if (GetCPInfo(CP_ACP, &info)) {
        for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2)
            for (int b = info.LeadByte[i]; b <= info.LeadByte[i + 1]; ++b)
                lead[b] = 1;
    }
    char32_t characters[256] = {};
    for (int b = 1; b < 256; ++b) {
        char byte = static_cast<char>(b);
        wchar_t wide = 0;
        if (lead[b] == 0 && MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &byte, 1, &wide, 1) == 1)
            characters[b] = wide;
    }
    set_code_page_characters(characters);
    const unsigned char none[256] = {};
    set_lead_byte_table(none);
    unsigned char upper[256];
    upper[0] = 0;
    for (int b = 1; b < 256; ++b) {
        char c = static_cast<char>(b);
        CharUpperBuffA(&c, 1);
        upper[b] = static_cast<unsigned char>(c);
    }
    set_upper_case_table(upper);
}
