// The in-place rewrite of files: each named file streamed through the
// engine into a temporary file beside it, which then takes its place.
#pragma once

#include "engine.h"

// Converts the file `name` in place. Returns false, after one report line on
// the error stream, when the file could not be converted; the file is then
// as it was.
bool convert_file(const char* name, ConversionMode mode);

// Converts the files `names[0]` to `names[count - 1]` in place, with the
// reports and files that convert_file one by one would give. One
// difference: where the names hold a regular file under the shared name
// of a directory, no file of that directory takes that name, before it or
// after it, nor removes that file as a leftover. Returns false when any
// could not be converted.
bool convert_files(char* const* names, int count, ConversionMode mode);
