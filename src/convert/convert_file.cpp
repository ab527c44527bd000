// The in-place rewrite of one file.
//
// The file is streamed through the engine into the temporary file in the
// current directory; only when every byte is written and the temporary
// file has the file's access rights, attributes and times does it take the
// file's place, in one rename. Until then the file is only read, so every
// failure leaves it as it was, and the temporary file is removed again.
//
// Runs that share the current directory take turns with the temporary
// file: each holds it from its creation until after its rename. A file
// that another program changes while it is read is left as that program
// made it. A symbolic link stays a link: the file it leads to is replaced.
#include "convert.h"

#include "platform/console.h"
#include "platform/dir_search.h"
#include "platform/error.h"
#include "platform/file_access.h"
#include "platform/file_ops.h"

#include <cstring>
#include <string>

namespace {

constexpr std::size_t INPUT_BUFFER_SIZE = 256 * 1024;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 2 * INPUT_BUFFER_SIZE + 64;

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

// A file this call created under `name` and holds; removed again when it
// goes out of scope unless it has taken the place of the file.
struct MadeFile {
    OpenFile file;
    const char* name = nullptr;
    FileStatus status;      // as created

    ~MadeFile() { discard(); }

    void discard()
    {
        if (file.handle != INVALID_FILE_HANDLE)
            file_discard(file.handle, name);
        file.handle = INVALID_FILE_HANDLE;
    }
};

bool fail(const char* name)
{
    report_file_error(name);
    return false;
}

// Whether the open file is still as it was read (`original`): not written,
// truncated or changed in its status meanwhile. False with the error set,
// ERROR_BUSY where it changed.
bool unchanged_since(FileHandle file, const FileStatus& original)
{
    FileStatus now;
    if (!file_status(file, &now))
        return false;
    if (!unchanged_file(original, now)) {
        set_last_error(ERROR_BUSY);
        return false;
    }
    return true;
}

// Gives a finished file the times of the file (status `original`); checks
// that it is written out.
bool finish_file(FileHandle made, const FileStatus& original)
{
    return file_set_times(made, original.modified) && file_check_written(made);
}

bool copy_all(FileHandle from, FileHandle to, unsigned char* buffer, std::size_t size)
{
    if (!file_rewind(from))
        return false;
    for (;;) {
        std::size_t got = 0;
        if (!file_read(from, buffer, size, &got))
            return false;
        if (got == 0)
            return true;
        if (!file_write(to, buffer, got))
            return false;
    }
}

// The entry that the converted file is to replace: `name` itself, or the
// file a symbolic link there leads to. Fails with ERROR_BUSY when that is
// no longer the file that was read.
bool replacement_target(const char* name, const FileStatus& original, std::string* target)
{
    FileStatus entry;
    if (!file_link_status(name, &entry))
        return false;
    target->assign(name);
    if (entry.is_link && (!file_final_target(name, target) || !file_name_status(target->c_str(), &entry)))
        return false;
    if (!same_file(entry, original)) {
        set_last_error(ERROR_BUSY);
        return false;
    }
    return true;
}

// The temporary file cannot be renamed onto the file system of `target`:
// copy it into a new file beside the target and rename that over it.
bool replace_across_file_systems(const char* name, const char* target, MadeFile& temp,
                                 const FileStatus& original, unsigned char* buffer, std::size_t size)
{
    OpenFile source;
    if (!file_open_read(target, &source.handle))
        return fail(name);
    std::string made_name;
    MadeFile made;
    if (!file_create_beside(target, &made_name, &made.file.handle))
        return fail(name);
    made.name = made_name.c_str();
    if (!file_make_private(made.file.handle) || !file_status(made.file.handle, &made.status))
        return fail(name);
    file_copy_flags(source.handle, made.file.handle);
    if (!copy_all(temp.file.handle, made.file.handle, buffer, size)
        || !file_copy_access(source.handle, made.file.handle, original, made.status)
        || !finish_file(made.file.handle, original) || !unchanged_since(source.handle, original))
        return fail(name);
    source.close();
    if (!file_replace(made.file.handle, made.name, target))
        return fail(name);
    made.file.close();
    return true;
}

// Whether `name` is the temporary file of the current directory itself.
bool names_temp_file(const char* name, const FileStatus& original)
{
    const char* last = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (is_path_separator(static_cast<unsigned char>(*p)))
            last = p + 1;
    FileStatus entry;
    return std::strcmp(last, TEMP_FILE_NAME) == 0 && file_link_status(TEMP_FILE_NAME, &entry)
        && same_file(entry, original);
}

// Creates the file that receives the converted bytes: the temporary file,
// or, when that is the file to convert, a file of a unique name beside it.
bool create_output(const char* name, const FileStatus& original, MadeFile& output, std::string* output_name)
{
    if (names_temp_file(name, original)) {
        if (!file_create_beside(TEMP_FILE_NAME, output_name, &output.file.handle))
            return false;
        output.name = output_name->c_str();
        return file_status(output.file.handle, &output.status);
    }
    output_name->assign(TEMP_FILE_NAME);
    if (!file_create_owned(TEMP_FILE_NAME, &output.file.handle, &output.status))
        return false;
    output.name = output_name->c_str();
    return true;
}

// The two stream buffers, with the output 1088 bytes further from the
// input than a multiple of 4096: where no byte is dropped, a load of the
// engine would otherwise wait on the store just before it to the same
// offset of another page.
constexpr std::size_t STAGGER = 1088;

struct Buffers {
    unsigned char storage[INPUT_BUFFER_SIZE + STAGGER + OUTPUT_BUFFER_SIZE];
    unsigned char* input() { return storage; }
    unsigned char* output() { return storage + INPUT_BUFFER_SIZE + STAGGER; }
};

// Reads `in` up to the first byte that `mode` changes. True, with the
// stream at the start of the buffer that holds it and `*unchanged` the
// count of bytes before it that stay as they are, if there is one; false
// at the end of the input (or at a failed read) with no change found.
bool find_change(InputStream& in, ConversionMode mode, std::int64_t* unchanged)
{
    std::int64_t offset = 0;     // of the buffer in hand
    bool held_cr = false;        // the buffer before ended in a CR
    while (std::size_t n = input_fill(in)) {
        const unsigned char* p = input_data(in);
        if (held_cr && p[0] == LF) {
            *unchanged = offset - 1;    // the CR before it is dropped
            return true;
        }
        if (find_first_change(p, n, mode) < n) {
            *unchanged = offset;
            return true;
        }
        held_cr = mode == ConversionMode::DosToUnix && p[n - 1] == CR;
        offset += static_cast<std::int64_t>(n);
        input_consume(in, n);
    }
    return false;
}

// Writes the converted file into the temporary file, starting with the
// `unchanged` bytes before the buffer in hand of `in`, and puts it in the
// file's place.
bool rewrite(const char* name, ConversionMode mode, OpenFile& input, const FileStatus& original,
             InputStream& in, std::int64_t unchanged, Buffers& buffers)
{
    std::string temp_name;
    MadeFile temp;
    if (!create_output(name, original, temp, &temp_name) || !file_make_private(temp.file.handle))
        return fail(TEMP_FILE_NAME);
    file_copy_flags(input.handle, temp.file.handle);

    // From here on the temporary file is this call's own.
    if (!file_copy_start(input.handle, temp.file.handle, unchanged, buffers.output(), OUTPUT_BUFFER_SIZE))
        return fail(last_error() == ERROR_BUSY ? name : TEMP_FILE_NAME);
    OutputStream out = output_stream(temp.file.handle, buffers.output(), OUTPUT_BUFFER_SIZE);
    convert_stream(in, out, mode);
    if (in.error != 0) {
        set_last_error(in.error);
        return fail(name);
    }
    if (!output_flush(out)) {
        set_last_error(out.error);
        return fail(TEMP_FILE_NAME);
    }
    // The access goes to the file that takes the file's place: on another
    // file system, the copy made there.
    FileStatus made;
    if (!file_status(temp.file.handle, &made))
        return fail(TEMP_FILE_NAME);
    if (made.device == original.device && !file_copy_access(input.handle, temp.file.handle, original, made))
        return fail(name);
    if (!finish_file(temp.file.handle, original))
        return fail(TEMP_FILE_NAME);

    // Another program may have written the file, or put another in its
    // place, while it was read: then it stays as that program left it.
    std::string target;
    if (!unchanged_since(input.handle, original) || !replacement_target(name, original, &target))
        return fail(name);
    input.close();

    if (file_replace(temp.file.handle, temp.name, target.c_str())) {
        temp.file.close();
        return true;
    }
    if (last_error() == ERROR_CROSS_DEVICE)
        return replace_across_file_systems(name, target.c_str(), temp, original, buffers.output(),
                                           OUTPUT_BUFFER_SIZE);
    return fail(name);
}

} // namespace

bool convert_file(const char* name, ConversionMode mode)
{
    OpenFile input;
    if (!file_open_read(name, &input.handle))
        return fail(name);
    FileStatus original;
    if (!file_status(input.handle, &original))
        return fail(name);
    if (!original.is_regular) {
        set_last_error(original.is_directory ? ERROR_IS_DIRECTORY : ERROR_NOT_REGULAR_FILE);
        return fail(name);
    }

    // Nothing is written until the first byte that the mode changes: a file
    // without one is not replaced.
    Buffers buffers;
    InputStream in = input_stream(input.handle, buffers.input(), INPUT_BUFFER_SIZE);
    std::int64_t unchanged = 0;
    if (!find_change(in, mode, &unchanged)) {
        if (in.error != 0) {
            set_last_error(in.error);
            return fail(name);
        }
        // The file stays, with its access time set to its modification
        // time, unless another program wrote it meanwhile.
        if (!unchanged_since(input.handle, original))
            return fail(name);
        if (file_set_access_time(input.handle, original.modified))
            return true;
        // Its times are not ours to set: rewritten like any other file.
        if (!file_rewind(input.handle))
            return fail(name);
        in = input_stream(input.handle, buffers.input(), INPUT_BUFFER_SIZE);
    }
    return rewrite(name, mode, input, original, in, unchanged, buffers);
}

void report_file_error(const char* name)
{
    int error = last_error();
    char text[256];
    error_text(error, text, sizeof text);
    std::string line;
    if (name != nullptr && name[0] != '\0') {
        line += name;
        line += ": ";
    }
    line += text;
    line += '\n';
    write_error_stream(line.data(), line.size());
}
