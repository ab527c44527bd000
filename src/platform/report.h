// The report of a file that a run could not convert: one line on the
// error stream.
#pragma once

#include "error.h"

// One line on the error stream: `name`, ": " (both only if the name is not
// empty), the text of `error`, a newline. A name that holds a control
// byte is shown with escapes. Put together without allocating: memory may
// be what ran out.
void report_file_error(const char* name, Error error);

// The same, with `cause` and ": " after the name: the file `name` was
// kept as it was by the entry `cause`.
void report_file_error(const char* name, const char* cause, Error error);
