// The code page tables from the user's LC_CTYPE.
#include "platform/code_page.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <langinfo.h>

// '/' is never the second byte of a character: paths split without the
// tables, which serve the expansion of patterns alone.
const bool CODE_PAGE_SPLITS_PATHS = false;

void load_code_page()
{
    unsigned char table[256] = {};
    unsigned char upper[256];
    std::setlocale(LC_CTYPE, "");
    for (int b = 0; b < 256; ++b)
        upper[b] = static_cast<unsigned char>(std::toupper(b));
    set_upper_case_table(upper);
    const char* codeset = nl_langinfo(CODESET);
    bool utf8 = std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0;
    // A lead byte is one that the character set cannot decode alone.
    if (MB_CUR_MAX > 1 && !utf8) {
        for (int b = 0x80; b < 0x100; ++b) {
            std::mbstate_t state{};
            char byte = static_cast<char>(b);
            wchar_t wide;
            if (std::mbrtowc(&wide, &byte, 1, &state) == static_cast<std::size_t>(-2))
                table[b] = 1;
        }
    }
    set_lead_byte_table(table);
}
