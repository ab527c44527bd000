// What a run keeps beside the roads of its files: their buffers, the
// shared names it was given, the file behind its error stream, and the
// renames still to be written out.
#pragma once

#include "rewrite.h"

#include "platform/file_ops.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

struct FileRoad;
struct Carry;

// The input buffer of a file converted alone; the workers of a run over
// many files have smaller ones (see convert_files.cpp).
inline constexpr std::size_t INPUT_BUFFER_SIZE = 256 * 1024;

// The output room is every input byte made two. It starts 1088 bytes past
// a multiple of 4096 from the input. Otherwise, where no byte is dropped,
// a load of the engine would wait on the store just before it to the
// same offset of another page. The block is page-aligned: the system
// copies much more slowly into a buffer that starts within a page.
inline constexpr std::size_t STAGGER = 1088;
inline constexpr std::size_t PAGE_SIZE = 4096;

// The two stream buffers of one file at a time, in one block.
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

// A directory record, closed when the last holder lets it go.
std::shared_ptr<Directory> new_directory();

// A directory, as the file system tells it from every other.
struct DirectoryId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// The directories whose shared name holds a regular file that the run was
// given by name: fixed before its first file, the same for every file.
using GivenTempNames = std::vector<DirectoryId>;
// Finds them among `names[0, count)`. Only a name that may be the shared
// name has its directory opened. ENOMEM where memory runs short.
Error find_given_temp_names(char* const* names, std::size_t count, GivenTempNames* given);
bool is_given(const GivenTempNames& given, const Directory& directory);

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
// Adds a file put in place, and its directory. At most `most` directories
// are held open: where there are more, those before are written out at
// once (make_lasting). Whether that could be.
bool touch(Touched& touched, const FileRoad& road, std::size_t most = static_cast<std::size_t>(-1));
// Writes out the renames in the directories touched: a flush of each
// directory, or `whole` of each file system that allows it. Then forgets
// them. Where a flush fails, every file whose rename it was to write out
// is reported by its name with the reason: it may be old on the disk.
// Whether all could.
bool make_lasting(Touched& touched, bool whole);
// Forgets the files and directories touched on the file systems
// `devices`, whose renames a flush of each has written out.
void forget_flushed(Touched& touched, const std::vector<std::uint64_t>& devices);

// Where memory runs short before the first file: each is reported so.
// Whether there were none.
bool out_of_memory(char* const* names, std::size_t count);
// The files `names[0, count)` one at a time, in this thread, with
// `carry`'s buffers; or (convert_alone) with buffers of its own. Whether
// all were converted.
bool convert_one_by_one(char* const* names, std::size_t count, Carry& carry);
bool convert_alone(char* const* names, std::size_t count, ConversionMode mode, const GivenTempNames& given);
