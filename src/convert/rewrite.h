// The in-place rewrite of files: each named file streamed through the
// engine into a temporary file beside it, which then takes its place.
#pragma once

#include "engine.h"

// Converts the file `name` in place. Returns false, after one report line on
// the error stream, when the file could not be converted; the file is then
// as it was.
bool convert_file(const char* name, ConversionMode mode);

// Converts the files `names[0]` to `names[count - 1]` in place, with the
// same reports in the same order, and the same files, as convert_file one
// by one would give; but where the names hold a regular file under the
// temporary file's name of a directory, no file of that directory takes
// that name for its temporary file, and none removes that file as a
// leftover, before it or after it. Returns false when any could not be
// converted.
bool convert_files(char* const* names, int count, ConversionMode mode);
