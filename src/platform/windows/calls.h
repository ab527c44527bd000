// What the Windows implementation files share: error codes as the C
// runtime's error numbers, the entry operations on handles, and the name
// an entry bears once a file replaces it.
#pragma once

#include "platform/error.h"
#include "platform/file_ops.h"

#include <string>
#include <windows.h>

inline HANDLE handle_of(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// The C runtime's error number for a system error code.
int errno_for(DWORD code);

// The error of the system call that has just failed, as a value: the one
// place where GetLastError is read for it, at once after that call; or
// that of the system's `code`.
Error system_error();
Error system_error(DWORD code);

// The error of a call that gives the system's BOOL.
inline Error error_of_call(BOOL succeeded)
{
    return succeeded ? Error() : system_error();
}

// Marks the entry open as `h` (with delete access) for deletion; it goes
// when the last handle closes. A read-only entry goes all the same.
Error delete_on_close(HANDLE h);

// The entry itself, never followed, for deletion by this process alone.
HANDLE open_entry_for_delete(const std::wstring& name);

// Whether the open entry is a plain file: no directory, reparse point or
// device.
bool is_plain_file(HANDLE h);

// `name` in UTF-16, as the system's calls for narrow names read it.
Error widen(const std::string& name, std::wstring* wide);

// The name that the entry `path` is to bear once a file replaces it, in
// `name`, which holds the last component of `path` as passed: that name
// where it is the entry's long name in any letter case, so that the entry
// takes the case it was named in; the long name as stored where it is not,
// as where it is the entry's 8.3 short name (or a form the system reads as
// the entry's, with trailing dots or spaces), which no entry is to bear.
// Left as passed where the directory may not be listed. Fails with EBUSY
// where there is no such entry: it went after it was checked.
Error name_to_keep(const std::wstring& path, std::wstring* name);
