// What a run keeps beside the roads of its files: their buffers, the
// shared names it was given, the file behind its error stream, and the
// renames still to be written out. file_runs.h is what it does with them.
#pragma once

#include "platform/file_ops.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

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
    // Where set, the block is made as each file needs it, up to inputs of
    // this size (fit_buffers).
    std::size_t most_input = 0;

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

// Where `buffers` are made as each file needs them: room for a file of
// `size` bytes, up to inputs of most_input, unless they have as much. A
// small file's block then comes out of the heap the program has. False
// where memory runs short.
inline bool fit_buffers(Buffers& buffers, std::int64_t size)
{
    if (buffers.most_input == 0)
        return true;
    std::size_t pages = size > 0 ? (static_cast<std::uint64_t>(size) + PAGE_SIZE - 1) / PAGE_SIZE : 1;
    std::size_t wanted = pages < buffers.most_input / PAGE_SIZE ? pages * PAGE_SIZE : buffers.most_input;
    if (buffers.storage != nullptr && buffers.input_size >= wanted)
        return true;
    if (buffers.storage != nullptr)
        ::operator delete(buffers.storage, std::align_val_t(PAGE_SIZE));
    buffers.storage = nullptr;
    return make_buffers(wanted, &buffers);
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
    bool asked = false;     // whether its status was asked yet
    bool known = false;
    FileStatus status;
};
void error_stream_note(ErrorStream& stream);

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
// Writes out the renames in the directories touched: a flush of each
// directory, or `whole` of each file system that allows it. Then forgets
// them. Where a flush fails, every file whose rename it was to write out
// is reported by its name with the reason: it may be old on the disk.
// Whether all could.
bool make_lasting(Touched& touched, bool whole);
