// What the Windows implementation files share: error codes as the C
// runtime's error numbers, the entry operations on handles, and the name
// an entry bears once a file replaces it.
#pragma once

#include "platform/error.h"
#include "platform/file_ops.h"

#include <string>
#include <windows.h>

inline HANDLE handle_of(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// Opens an existing file by its name alone for reading raw bytes, as
// file_open_read_in does in a directory, the system following a link.
Error file_open_read(const char* name, FileHandle* handle);

// Status of the entry under `name` itself; a symbolic link is not followed.
Error file_link_status(const char* name, FileStatus* status);

// The C runtime's error number for a system error code.
int errno_for(DWORD code);

// The error of the system call that has just failed, as a value; or that
// of the system's `code`. The one place where GetLastError is read for
// it, at once after that call.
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

// `name`, in UTF-8 as the program holds names, in UTF-16 as the system
// takes them; a surrogate written alone in it stays alone. EILSEQ where
// its bytes are no UTF-8.
Error widen(const std::string& name, std::wstring* wide);

// The most bytes of UTF-8 that one unit of UTF-16 takes.
inline constexpr std::size_t UTF8_BYTES_PER_UNIT = 3;

// Writes the `length` units of UTF-16 at `wide` in UTF-8 at `out`, which
// has room for UTF8_BYTES_PER_UNIT bytes for each. A surrogate without its
// pair is written as a character of its own. The bytes written.
std::size_t utf8_from_utf16(const wchar_t* wide, std::size_t length, char* out);

// The `length` units of a name the system gave, in UTF-8, as
// utf8_from_utf16 writes them.
Error narrow(const wchar_t* wide, std::size_t length, std::string* name);

// Writes the `length` bytes of a report at `text` as a console shows them,
// in UTF-16 at `out` (`room` units, 2 at least). A byte that begins no
// character of UTF-8 becomes U+FFFD, the character for one that cannot be
// shown. Returns the units written; `*taken` is the bytes taken, whole
// characters.
std::size_t console_text(const char* text, std::size_t length, wchar_t* out, std::size_t room,
                         std::size_t* taken);

// The `length` bytes of a report at `text` as a file or a pipe takes
// them, in place: UTF-8, with a surrogate of a name, which UTF-8 has no
// character for, as U+FFFD, which takes as many bytes.
void file_text(char* text, std::size_t length);

// The path `path` in UTF-16, for a call of the system that takes a path.
// It is as given where its full path is short enough for the usual form
// (under MAX_PATH). Else it is that full path in the long form
// (\\?\C:\..., \\?\UNC\...), which the system takes at any length.
Error widen_path(const std::string& path, std::wstring* wide);

// The name that the entry `path` is to bear once a file replaces it, in
// `name`, which holds the last component of `path` as passed. That name
// stays where it is the entry's long name in any letter case, so that the
// entry takes the case it was named in. Else it becomes the long name as
// stored, as where it is the entry's 8.3 short name or a form the system
// reads as the entry's (with trailing dots or spaces). No entry is to bear
// such a name. Left as passed where the directory may not be listed. Fails
// with EBUSY where there is no such entry: it went after it was checked.
Error name_to_keep(const std::wstring& path, std::wstring* name);
