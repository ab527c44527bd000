// The code page tables from the system's active code page.
#include "platform/code_page.h"

#include <windows.h>

// A backslash may be the second byte of a double-byte character: every
// path is split by the lead bytes.
const bool CODE_PAGE_SPLITS_PATHS = true;

// Asks the system for lead-byte ranges and each byte's upper case, then installs both as 256-entry
// tables.
void load_code_page()
{
    unsigned char lead[256] = {};
    CPINFO info;
    if (GetCPInfo(CP_ACP, &info)) {
        // LeadByte holds inclusive pairs ended by zeros: 0x81, 0x9F marks 0x81 through 0x9F.
        for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2)
            for (int b = info.LeadByte[i]; b <= info.LeadByte[i + 1]; ++b)
                lead[b] = 1;
    }
    set_lead_byte_table(lead);
    unsigned char upper[256];
    upper[0] = 0;
    for (int b = 1; b < 256; ++b) {
        char c = static_cast<char>(b);
        CharUpperBuffA(&c, 1);
        upper[b] = static_cast<unsigned char>(c);
    }
    set_upper_case_table(upper);
}
