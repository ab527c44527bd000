// What the Windows implementation files share: error codes as the C
// runtime's error numbers, and the entry operations on handles.
#pragma once

#include "platform/file_ops.h"

#include <string>
#include <windows.h>

inline HANDLE handle_of(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// The C runtime's error number for a system error code.
int errno_for(DWORD code);

// Sets errno from the last system error; always false.
bool failed();

// Marks the entry open as `h` (with delete access) for deletion; it goes
// when the last handle closes. A read-only entry goes all the same.
bool delete_on_close(HANDLE h);

// The entry itself, never followed, for deletion by this process alone.
HANDLE open_entry_for_delete(const std::wstring& name);

// Whether the open entry is a plain file: no directory, reparse point or
// device.
bool is_plain_file(HANDLE h);

// `name` in UTF-16, as the system's calls for narrow names read it.
bool widen(const std::string& name, std::wstring* wide);
