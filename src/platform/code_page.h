// Tables of the user's character set, filled once at start where a run
// needs them (see CODE_PAGE_SPLITS_PATHS) and only read afterwards.
#pragma once

// 256 entries: non-zero for each byte that begins a double-byte character.
const unsigned char* lead_byte_table();

// 256 entries: the upper-case form of each byte.
const unsigned char* upper_case_table();

// Whether the system splits every path by the lead bytes, so that a run
// needs the tables even where it expands no pattern.
extern const bool CODE_PAGE_SPLITS_PATHS;

// Fills the tables from the user's locale.
void load_code_page();

// Replace the tables, for tests of character sets this machine may not have.
void set_lead_byte_table(const unsigned char table[256]);
void set_upper_case_table(const unsigned char table[256]);
