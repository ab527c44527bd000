// The road of one file through the rewrite: one record that moves from
// stage to stage, and one outcome, the report it gives.
//
//   Named -> Opened -> NothingToChange
//                   -> Converted -> Flushed -> InPlace
//   and from any stage before InPlace: LeftAsItWas
//
// Opened: the input is open, a regular file. NothingToChange: read to its
// end, no byte to change. Converted: its temporary file, made beside it
// without a name where the file system allows (elsewhere, and always on
// Windows, under the shared name of its directory), holds the converted
// bytes and has the file's access and times. Flushed: that is on the
// disk. InPlace: it has taken the file's place. LeftAsItWas: the file is
// as it was, the temporary file is gone, and `outcome` says why.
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
#include <memory>
#include <new>
#include <string>

// The input buffer of a file converted alone; the workers of a run over
// many files have smaller ones (see convert_files.cpp).
inline constexpr std::size_t INPUT_BUFFER_SIZE = 256 * 1024;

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
    Converted,
    Flushed,
    InPlace,
    LeftAsItWas,
};

// An open file, closed when it goes out of scope unless closed before.
struct OpenFile {
    FileHandle handle = INVALID_FILE_HANDLE;

    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { close(); }

    bool close()
    {
        FileHandle h = handle;
        handle = INVALID_FILE_HANDLE;
        return h == INVALID_FILE_HANDLE || file_close(h);
    }
};

// Why a file was left as it was, and what its report names.
struct Outcome {
    int error = 0;
    std::string reported;       // the name the report gives; empty: the file's
    int left_error = 0;         // why a temporary file of it stayed
    std::string left_name;      // and where
};

// What a file waits for where it must not go on before every file named
// before it has settled (is in place, or left as it was): before it holds
// its directory's shared name as its own input, before it makes its
// temporary file under that name, and before it tries again where open
// files ran out. Nothing to wait for where files go one at a time.
struct Turn {
    void (*wait)(void* context) = nullptr;
    void* context = nullptr;
};

struct FileRoad {
    const char* name = nullptr;
    Stage stage = Stage::Named;
    OpenFile input;
    FileStatus original;                    // of the input, when it was opened
    std::shared_ptr<Directory> directory;   // that the file lies in
    std::string base;                       // its entry there
    bool holds_temp_name = false;           // it is that directory's temporary file, held
    TempFile temp;
    Outcome outcome;
};

// The directory of the file before, kept open for the next file that lies
// in it.
using DirectoryCache = std::shared_ptr<Directory>;

// Each step moves the record on from the stage before it, or to
// LeftAsItWas. Memory that runs out on the way leaves the file as it was.
void road_start(FileRoad& road, const char* name);
// The steps that touch the file alone: opened, converted and flushed, as
// far as it goes.
void road_carry(FileRoad& road, ConversionMode mode, Buffers& buffers, const Turn& turn, DirectoryCache& cache);
// The step where it meets the others, in its turn: put in place, or,
// where it had nothing to change, checked unchanged and its access time
// set: like the rename, a change the file sees, so in the order named.
void road_settle(FileRoad& road);

// Whether the file was left as it was because open files ran out: it may
// be tried again once the files before it have let theirs go.
bool road_out_of_handles(const FileRoad& road);

// The report of a settled record, if it has one, on the error stream.
// Whether the file was converted (or had nothing to change).
bool road_report(const FileRoad& road);
