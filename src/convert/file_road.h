// The road of one file through the rewrite: one record that moves from
// stage to stage, and one outcome, the report it gives.
//
//   Named -> Opened -> NothingToChange -> Unchanged
//                   -> Read -> Converted -> Flushed -> InPlace
//   and from any stage before InPlace or Unchanged: LeftAsItWas, or
//   WaitsForTurn
//
// Opened: the input is open, a regular file. Read: up to its first byte
// to change. NothingToChange: read to its end with none. Unchanged:
// settled so, its access time set. Converted: its temporary file, made
// beside it, holds the converted bytes and the file's access and times.
// Flushed: that is on the disk. InPlace: it has taken the file's place.
// LeftAsItWas: the file is as it was, the temporary file is gone, and
// `outcome` says why. WaitsForTurn: it holds no file, only its directory,
// and goes no further before every file named before it is settled; then
// it is carried again from its start.
//
// A file under the shared name of its directory is never converted: its
// converted file would need that name, which the file holds. Where the
// run was given such a file by name, the name is a file of the user's
// there. No file of the run takes or removes it: the run makes no
// temporary file in that directory.
//
// The steps up to Converted are carried ahead of the file's turn by a
// worker, where needs_turn() lets it, and in its turn otherwise. They
// touch only the file, its temporary file, and a killed run's leftover in
// its directory, which goes where the directory is first opened. The step
// to InPlace, where runs and files meet, is taken in the order named.
#pragma once

#include "rewrite.h"
#include "run.h"

#include "platform/byte_stream.h"
#include "platform/file_ops.h"
#include "platform/temp_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A file of this size or more is started on its way to the disk as soon
// as it is written: more than a batch of small files comes to.
inline constexpr std::int64_t LARGE_FILE_SIZE = 1024 * 1024;

enum class Stage : unsigned char {
    Named,
    Opened,
    Read,
    NothingToChange,
    Unchanged,
    Converted,
    Flushed,
    InPlace,
    LeftAsItWas,
    WaitsForTurn,
};

// Why a file waits for its turn: every file named before it settled.
//
//   reason            what it holds        what ends the wait
//   SharedName        its directory        its name is, or may be, or
//                                          holds its directory's shared
//                                          name, which files before it
//                                          take for an instant each
//   NamedTemporaries  its directory        its directory makes temporary
//                                          files under the shared name
//                                          (FUSE, NFS; or a file system
//                                          that refused an unnamed one)
//   Room              nothing              open files or room on the disk
//                                          ran out while files before it
//                                          held theirs
//   Replaced          nothing              its name came to hold another
//                                          complete file as it was put
//                                          in place: it is read again
//
// The run adds two of its own: a file that read what a file named before
// it has replaced since, and the file behind the run's error stream.
enum class Turn : unsigned char {
    None,
    SharedName,
    NamedTemporaries,
    Room,
    Replaced,
};

// An open file, closed when it goes out of scope unless closed before.
struct OpenFile {
    FileHandle handle = INVALID_FILE_HANDLE;

    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { (void)close(); }

    Error close()
    {
        FileHandle h = handle;
        handle = INVALID_FILE_HANDLE;
        return h == INVALID_FILE_HANDLE ? Error() : file_close(h);
    }
};

// What the report of a file left as it was names.
enum class Naming : unsigned char {
    File,               // the file, by the name it was given
    FileAndSharedName,  // the file, then the shared name of its directory, which kept it so
};

// Why a file was left as it was, and what its report names.
struct Outcome {
    Error error;
    Naming naming = Naming::File;
    std::string shared_name;    // with FileAndSharedName: the shared name's path
    Error left_error;           // why a temporary file of it stayed
    std::string left_name;      // and where
};

struct FileRoad {
    const char* name = nullptr;
    Stage stage = Stage::Named;
    Turn turn = Turn::None;                 // with WaitsForTurn: why
    OpenFile input;
    FileStatus original;                    // of the input, when it was opened
    std::shared_ptr<Directory> directory;   // that the file lies in
    bool fresh_directory = false;           // opened for this file
    std::string base;                       // its entry there
    bool is_temp_name = false;              // the entry is that directory's shared name
    bool holds_temp_name = false;           // it is a link to that shared name, held
    bool temp_name_given = false;           // that shared name is a file the run was given
    InputStream in;                         // with Read: where the first change is
    std::int64_t unchanged = 0;             // and the bytes before it
    TempFile temp;
    Outcome outcome;
};

// The directory of the file before, kept open for the next file that lies
// in it.
using DirectoryCache = std::shared_ptr<Directory>;

// What a carrier of roads brings to each: the mode of the run, its own
// buffers and directory, and the run's given shared names.
struct Carry {
    ConversionMode mode;
    Buffers& buffers;
    DirectoryCache& cache;
    const GivenTempNames& given;
};

void road_start(FileRoad& road, const char* name);
// Lets go of what the record holds: the file it replaced or read, its
// temporary file, its directory. The last close of a replaced file frees
// its blocks, so this is done off the way of the files put in place, and
// only once their renames are on the disk.
void road_release(FileRoad& road);

// Why the road must wait for its turn before its next step, from what it
// knows so far; None where it may go on ahead.
Turn needs_turn(const FileRoad& road);
// The steps up to Converted, ahead of the file's turn: the road stops
// WaitsForTurn where needs_turn() says so. It is flushed where its file
// system flushes no batch.
void road_carry_ahead(FileRoad& road, Carry& carry);
// The same steps in the file's turn, and its flush.
void road_carry(FileRoad& road, Carry& carry);
// Writes a converted file out to the disk on its own: Flushed, or
// LeftAsItWas.
void road_flush(FileRoad& road);
// The step where it meets the others, in its turn: put in place. A file
// with nothing to change is checked unchanged and has its access time
// set, a change the file sees too, so in the order named. Where its name
// came to hold another complete file meanwhile, the file is carried again
// from that. It goes on so while the waiting policy waits for a holder
// that moves on.
void road_settle(FileRoad& road, Carry& carry);

// The report of a settled record, if it has one, on the error stream.
// Whether the file was converted (or had nothing to change).
bool road_report(const FileRoad& road);
