// The temporary file that receives a converted file and then takes its
// place: one unit, made in the directory of the file it replaces, flushed,
// named, kept or discarded.
//
// Where the file system allows it, the file has no name while it fills
// and takes the file's access. Nobody else can open it, and a killed run
// leaves nothing behind. It takes the shared name TEMP_FILE_NAME of its
// directory only for its rename, in turn with other runs that convert files
// of that directory (temp_file_name, temp_file_keep). Elsewhere it is made
// under that name, private, from the start, and the runs that share the
// directory take turns with it from its creation to its rename.
//
// A run that finds the name held waits for its holder for a bounded time,
// as waiting.h has it for every system. A leftover of a killed run (a
// regular file with this one name that nobody holds) is removed. Anything
// else under the name is refused.
//
// Every function that can fail returns its Error (see error.h).
#pragma once

#include "file_ops.h"

#include <cstddef>

// The temporary file's name in the directory of each file it replaces.
inline constexpr char TEMP_FILE_NAME[] = "$linend$.$$$";

// Whether the `length` bytes of `name` are TEMP_FILE_NAME in any letter
// case.
inline bool temp_file_name_in_any_case(const char* name, std::size_t length)
{
    if (length != sizeof TEMP_FILE_NAME - 1)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        auto t = static_cast<unsigned char>(TEMP_FILE_NAME[i]);
        if (c != t && (c < 'A' || c > 'Z' || c - 'A' + 'a' != t))
            return false;
    }
    return true;
}

// Whether `base`, the last component of a name, may name the entry under
// the shared name of its directory on some file system. That is the name
// in any letter case; on Windows, also with the dots and spaces after it
// that the system drops. Asks nothing of the file system.
bool may_be_temp_file_name(const char* base);

// Whether `base` names the entry under the shared name of `directory`.
// That is the name itself, or one that may be it where the directory's
// file system looks names up without regard to letter case (FAT; Windows).
bool is_temp_file_name(const Directory& directory, const char* base);

// Whether `name`, an entry a directory search found, is the shared name of
// its directory. `any_case`: that directory's file system looks names up
// without regard to letter case (FAT, a CD), as every one does on Windows.
bool is_temp_file_entry(const char* name, bool any_case);

struct TempFile;
Error temp_file_discard(TempFile& temp);

struct TempFile {
    FileHandle handle = INVALID_FILE_HANDLE;
    Directory* directory = nullptr;   // that it is made in
    bool named = false;     // whether it is the entry TEMP_FILE_NAME there now
    FileStatus status;      // as created

    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        if (handle != INVALID_FILE_HANDLE)
            (void)temp_file_discard(*this);
    }
};

// Creates an empty file in `directory`, for this process's user alone
// (permission bits 0600, no inherited access control list). It is locked:
// a run that finds it under the shared name waits for its rename. Where
// `directory.facts.makes_unnamed_files` holds, it has no name. Where the
// file system refuses that after all, nothing is made, with the system's
// error, and `directory.facts.makes_unnamed_files` is false from then on.
// Else it is made under TEMP_FILE_NAME, after any run that holds it and
// with a leftover removed.
Error temp_file_create(Directory& directory, TempFile* temp);

// Writes the file's data and its status (access, times) out to the disk,
// so that a crash after its rename leaves it whole, with its access.
Error temp_file_flush(TempFile& temp);

// Gives the complete file, made without a name, the shared name in its
// directory, after any run that holds it. A file made under the name has
// it already: nothing is done for it, on any system (on Windows every file
// is). `held`, where given, is the status of the file this run replaces
// and holds locked. That file has another name too, and is under the
// shared name as well. It goes from that name at once, and the name is
// this file's.
// ERROR_EXISTS where something that is no run's temporary file is under
// the name; ERROR_BUSY where a run holds it longer than it is waited for.
Error temp_file_name(TempFile& temp, const FileStatus* held);

// Puts the named file in the place of the entry `base` of its directory,
// in one step, and closes it. Never in the place of the shared name itself
// (ERROR_EXISTS), which would have to go first.
// `read` is the status of the file it replaces as it was read, checked
// just before. `replaced` is that file, held open through the rename; it
// stays the caller's to close on every system.
// Where an open file holds off its replacement
// (OPEN_FILE_HOLDS_OFF_REPLACEMENT), the caller closes it first and gives
// INVALID_FILE_HANDLE; ERROR_BUSY where it is still open. Another opener
// of it is then waited for while the file stays as `read`.
// Where the system exchanges names, the two are exchanged, and the
// replaced file is then checked to be the one read, unchanged. A write
// that landed on it before it lost its name is never lost: the two are put
// back, ERROR_BUSY. They are put back too where another file had come
// under the name: ERROR_REPLACED, as where names are not exchanged and the
// check just before finds it.
// `*left`, where it failed, is the error that kept the replaced file from
// going. That file stays under the shared name, while this one is in place.
// On failure the file stays this run's, named, for a discard.
Error temp_file_keep(TempFile& temp, const char* base, const FileStatus& read, FileHandle replaced, Error* left);

// Removes a leftover of a killed run under the shared name of `directory`
// (a regular file of that one name that nobody holds, and where only this
// user and root may rename entries, that stays there for an instant),
// without waiting for a live run that holds one.
void temp_file_reclaim(const Directory& directory);

// Removes the file's name, if it has one, and closes it. The error of the
// removal, where its name could not be removed.
Error temp_file_discard(TempFile& temp);
