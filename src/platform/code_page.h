// Tables of the user's character set, filled once at start where a run
// needs them, to expand a pattern, and only read afterwards. A path is
// split without them: '/' is never part of a double-byte character, and
// names are in UTF-8 inside the program on Windows.
#pragma once

// 256 entries: non-zero for each byte of a name that begins a double-byte
// character.
const unsigned char* lead_byte_table();

// 256 entries: the upper-case form of each byte of the user's character set.
const unsigned char* upper_case_table();

// 256 entries: the character each byte of the code page stands for alone,
// 0 for one that stands for none (a lead byte). For a system whose names
// are in UTF-8 whatever the user's character set: Windows, whose names are
// UTF-16 and whose code page may lack their characters. A name then has no
// lead bytes, and its characters reach the upper-case table through this
// one. Null where names are in the user's character set (POSIX).
const char32_t* code_page_characters();

// Fills the tables from the user's locale.
void load_code_page();

// Replace the tables, for tests of character sets this machine may not have.
void set_lead_byte_table(const unsigned char table[256]);
void set_upper_case_table(const unsigned char table[256]);
// Null: names are in the user's character set.
void set_code_page_characters(const char32_t table[256]);
