// The temporary file that receives a converted file and then takes its
// place: one unit, made, flushed, named, kept or discarded.
//
// Where the file system allows it the file has no name while it fills:
// nobody else can open it, a killed run leaves nothing behind, and runs
// in one directory convert at the same time. It takes a name only at the
// end (temp_file_name): the shared name of the current directory for an
// instant, then one of its own beside the file it is to replace, until its
// rename (temp_file_keep). Elsewhere it is made under the shared name
// from the start, and runs that share the name take turns with it from
// its creation until it moves on beside the file.
//
// Every function that can fail returns false and leaves the reason in the
// error number (see error.h).
#pragma once

#include "file_ops.h"

#include <cstddef>
#include <string>

enum class TempName : unsigned char {
    Shared,     // the given name itself, taken in turn with other runs
    Unique,     // a name of its own beside the given path
};

struct TempFile;
bool temp_file_discard(TempFile& temp);

struct TempFile {
    FileHandle handle = INVALID_FILE_HANDLE;
    TempName kind = TempName::Shared;
    std::string name;       // the name it has, or takes when it is named
    bool named = false;     // whether `name` is its entry now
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

// Creates an empty file, private to this process's user (permission bits
// 0600), in the directory of `path`. Shared: `path` is the name the file
// takes, which a run at a time may hold; a leftover of a killed run under
// it is removed, one that cannot be opened or that is no regular file is
// refused (ERROR_EXISTS) and never opened through. Unique: the file takes
// a name of its own.
bool temp_file_create(const char* path, TempName kind, TempFile* temp);

// Writes the file's data out to the disk, so that a crash after its rename
// leaves it whole.
bool temp_file_flush(TempFile& temp);

// The same for `count` files at once: `errors[i]` is 0 where `temps[i]` is
// out, else the error number of its failure. The file system may write
// them all in one go.
void temp_file_flush_all(TempFile* const* temps, std::size_t count, int* errors);

// Gives the complete file a name of its own beside `target`, in the
// directory that guards the file, where it waits for its rename. A Shared
// file takes the shared name on its way there, waiting for a run that
// holds it, and then moves on, checked to be still this file: anyone who
// may write the current directory can put another file under that name.
// ERROR_CROSS_DEVICE where the directory of `target` is on another file
// system or mount; the file then stays under the shared name. On Windows
// the file keeps its name.
bool temp_file_name(TempFile& temp, const char* target);

// Puts the named file in the place of `target`, in one step, and closes it;
// ERROR_BUSY where its name is no longer this file.
// `*replaced` is the open file that it replaces: held through the rename
// where the system allows, closed first where it does not, and closed
// (INVALID_FILE_HANDLE) once the file is in place. On failure the file
// stays this run's, named, for a copy or a discard.
bool temp_file_keep(TempFile& temp, const char* target, FileHandle* replaced);

// Removes the file and closes it. False, with the error of the removal,
// where its name could not be removed.
bool temp_file_discard(TempFile& temp);
