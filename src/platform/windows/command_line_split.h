// How the Windows start-up splits its command line, for its tests.
#pragma once

// Splits a Windows command line by the C runtime's rules into a vector of
// flagged strings; an argument that held a quotation mark is exempt.
bool split_command_line(const char* line, int& argc, char**& argv);
