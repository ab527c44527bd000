// The road of one file through the rewrite: one record that moves from
// stage to stage, and one outcome, the report it gives.
//
//   Named -> Opened -> NothingToChange -> Unchanged
//                   -> Converted -> Flushed -> InPlace
//   and from any stage before InPlace or Unchanged: LeftAsItWas, or
//   WaitsForTurn
//
// Opened: the input is open, a regular file. NothingToChange: read to its
// end, no byte to change. Unchanged: settled so, its access time set.
// Converted: its temporary file, made beside it (without a name where the
// file system allows, under the shared name elsewhere and on Windows),
// holds the converted bytes and has the file's access and times. Flushed:
// that is on the disk. InPlace: it has taken the file's place.
// LeftAsItWas: the file is as it was, the temporary file is gone, and
// `outcome` says why. WaitsForTurn: it holds nothing, and goes no further
// before every file named before it is settled: it may be the shared name
// of its directory, or a link to it, or needs its temporary file under
// that name, or the open files or the room on the disk ran out while
// others held theirs.
//
// A file under the shared name of its directory is never converted: its
// converted file would need that name, which the file holds, to take its
// place; the file would have to lose its name first, and a crash then
// would lose it. Where the run was given such a file (a regular one, by
// that name or through a pattern), it makes no temporary file in that
// directory for any of its files, before that name or after it: the name
// is a file of the user's there, which no file of the run may take or
// remove as a killed run's leftover.
//
// The steps up to Flushed touch only the file itself and its temporary
// file; the step to InPlace is the one where runs and files meet (the
// shared name of the directory, the check that the file is still as it was
// read), and is taken in the order the files were named.
#pragma once

#include "rewrite.h"

#include "platform/file_ops.h"
#include "platform/temp_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

// The input buffer of a file converted alone; the workers of a run over
// many files have smaller ones (see convert_files.cpp).
inline constexpr std::size_t INPUT_BUFFER_SIZE = 256 * 1024;
// A file of this size or more is started on its way to the disk as soon
// as it is written: more than a batch of small files comes to.
inline constexpr std::int64_t LARGE_FILE_SIZE = 1024 * 1024;

// The two stream buffers of one file at a time, in one block: the output
// room for every input byte made two, and 1088 bytes further from the
// input than a multiple of 4096: where no byte is dropped, a load of the
// engine would otherwise wait on the store just before it to the same
// offset of another page. Page-aligned: the system copies into and out of
// a buffer that starts within a page much more slowly.
inline constexpr std::size_t STAGGER = 1088;
inline constexpr std::size_t PAGE_SIZE = 4096;

struct Buffers {
    std::size_t input_size = 0;
    unsigned char* storage = nullptr;

    Buffers() = default;
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    ~Buffers()
    {
        if (storage != nullptr)
            ::operator delete(storage, std::align_val_t(PAGE_SIZE));
    }

    std::size_t output_size() const { return 2 * input_size + 64; }
    unsigned char* input() const { return storage; }
    unsigned char* output() const { return storage + input_size + STAGGER; }
};

// Gives `buffers` room for inputs of `input_size` bytes (a multiple of the
// page size); false where memory runs short.
inline bool make_buffers(std::size_t input_size, Buffers* buffers)
{
    buffers->input_size = input_size;
    buffers->storage = static_cast<unsigned char*>(::operator new(
        input_size + STAGGER + buffers->output_size(), std::align_val_t(PAGE_SIZE), std::nothrow));
    return buffers->storage != nullptr;
}

enum class Stage : unsigned char {
    Named,
    Opened,
    NothingToChange,
    Unchanged,
    Converted,
    Flushed,
    InPlace,
    LeftAsItWas,
    WaitsForTurn,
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
    OpenFile input;
    FileStatus original;                    // of the input, when it was opened
    std::shared_ptr<Directory> directory;   // that the file lies in
    std::string base;                       // its entry there
    bool holds_temp_name = false;           // it is a link to that directory's shared name, held
    bool temp_name_given = false;           // that shared name is a file the run was given
    TempFile temp;
    Outcome outcome;
};

// The directory of the file before, kept open for the next file that lies
// in it.
using DirectoryCache = std::shared_ptr<Directory>;

// A directory, as the file system tells it from every other.
struct DirectoryId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// The directories whose shared name holds a regular file that the run was
// given among its names: fixed before its first file, the same for every
// file of the run.
using GivenTempNames = std::vector<DirectoryId>;
// Finds them among `names[0, count)`: only a name that may be the shared
// name has its directory opened. ENOMEM where memory runs short.
Error find_given_temp_names(char* const* names, std::size_t count, GivenTempNames* given);

// Each step moves the record on from the stage before it, or to
// LeftAsItWas. Memory that runs out on the way leaves the file as it was.
void road_start(FileRoad& road, const char* name);
// Lets go of what the record holds: the file it replaced or read, its
// temporary file, its directory. The last close of a replaced file frees
// its blocks, so this is done off the way of the files put in place, and
// only once their renames are on the disk.
void road_release(FileRoad& road);
// The steps that touch the file alone: opened and converted, as far as it
// goes; and flushed where the file goes alone (`in_turn`: every file named
// before it is settled) or where its file system flushes no batch. Out of
// its turn, a file that may go on only in its turn is left WaitsForTurn.
// `given`: the run's directories whose shared name is a file it was given.
void road_carry(FileRoad& road, ConversionMode mode, Buffers& buffers, bool in_turn, DirectoryCache& cache,
                const GivenTempNames& given);
// Writes a converted file out to the disk on its own: Flushed, or
// LeftAsItWas.
void road_flush(FileRoad& road);
// The step where it meets the others, in its turn: put in place, or,
// where it had nothing to change, checked unchanged and its access time
// set: like the rename, a change the file sees, so in the order named.
// Where its name came to hold another complete file meanwhile, the file
// is carried again from what is under the name, for as long as the
// waiting policy waits for a holder that moves on.
void road_settle(FileRoad& road, ConversionMode mode, Buffers& buffers, DirectoryCache& cache,
                 const GivenTempNames& given);

// Whether the record waits for its turn because open files or room on the
// disk ran out while other files held theirs.
bool road_waits_for_room(const FileRoad& road);

// The report of a settled record, if it has one, on the error stream.
// Whether the file was converted (or had nothing to change).
bool road_report(const FileRoad& road);

// The file that the run's error stream writes to, where it is one that the
// run may be given as a file. Converted, it holds the reports given before
// its turn, and takes those after it, under its name.
struct ErrorStream {
    bool known = false;
    FileStatus status;
};
void error_stream_note(ErrorStream& stream);
// Whether the record's file, as it was read, is the error stream's.
bool road_is_error_stream(const FileRoad& road, const ErrorStream& stream);
// Where the settled record put the error stream's file in place, the
// stream writes to the new file from here on.
void error_stream_follow(ErrorStream& stream, const FileRoad& road);

// The files put in place, and their directories, each once, until the
// renames there are written out to the disk.
struct TouchedFile {
    const Directory* directory;
    const char* name;       // as given, for its report
};
struct Touched {
    std::vector<std::shared_ptr<Directory>> directories;
    std::vector<TouchedFile> files;
};
// Adds a file put in place, and its directory. Directories are held open
// until then, at most `most` of them: where there are more, those before
// are written out at once (make_lasting), and whether that could be is
// returned.
bool touch(Touched& touched, const FileRoad& road, std::size_t most = static_cast<std::size_t>(-1));
// Writes out the renames in the directories touched (a flush of each
// directory, or `whole` of each file system that allows it), and forgets
// them. Where a flush fails, every file whose rename it was to write out
// is reported, by its name, with the reason: it may be old on the disk.
// Whether all could.
bool make_lasting(Touched& touched, bool whole);
// Forgets the files and directories touched on the file systems
// `devices`, whose renames a flush of each has written out.
void forget_flushed(Touched& touched, const std::vector<std::uint64_t>& devices);
