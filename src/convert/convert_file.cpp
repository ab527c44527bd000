// The in-place rewrite of one file.
//
// The file is streamed through the engine into the temporary file in the
// current directory; only when every byte is written and the temporary
// file has the file's access rights and times does it take the file's name,
// in one rename. Until then the file is only read, so every failure leaves
// it as it was, and the temporary file is removed again.
#include "convert.h"

#include "platform/console.h"
#include "platform/error.h"
#include "platform/file_ops.h"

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

// Reports the current error against `name` and removes the file `made`,
// which this call created; returns false for the caller to pass on.
bool fail_and_remove(const char* name, OpenFile& file, const char* made)
{
    report_file_error(name);
    file.close();
    file_remove(made);
    return false;
}

bool fail(const char* name)
{
    report_file_error(name);
    return false;
}

// Creates the temporary file afresh. A regular file left by an interrupted
// run is removed first; anything else under that name is refused, never
// opened through.
bool create_temp_file(OpenFile& temp)
{
    if (file_create_exclusive(TEMP_FILE_NAME, &temp.handle))
        return true;
    if (last_error() != ERROR_EXISTS)
        return false;
    FileStatus stale;
    if (!file_link_status(TEMP_FILE_NAME, &stale))
        return false;
    if (!stale.is_regular) {
        set_last_error(ERROR_EXISTS);
        return false;
    }
    return file_remove(TEMP_FILE_NAME) && file_create_exclusive(TEMP_FILE_NAME, &temp.handle);
}

// Gives a finished file the original's access rights and times and closes it.
bool finish_file(OpenFile& file, const FileStatus& original)
{
    file_copy_access(file.handle, original);
    return file_set_times(file.handle, original.modified) && file.close();
}

bool copy_all(FileHandle from, FileHandle to, unsigned char* buffer, std::size_t size)
{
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

// The temporary file cannot be renamed onto another file system: copy it
// into a new file beside `name` and rename that over the file instead.
bool replace_across_file_systems(const char* name, const FileStatus& original,
                                 unsigned char* buffer, std::size_t size)
{
    OpenFile source;
    FileStatus status;
    if (!file_open_read(TEMP_FILE_NAME, &source.handle) || !file_status(source.handle, &status))
        return fail_and_remove(TEMP_FILE_NAME, source, TEMP_FILE_NAME);
    if (!status.is_regular) {
        set_last_error(ERROR_NOT_REGULAR_FILE);   // not ours any more: left alone
        return fail(TEMP_FILE_NAME);
    }
    std::string made;
    OpenFile target;
    if (!file_create_beside(name, &made, &target.handle))
        return fail_and_remove(name, source, TEMP_FILE_NAME);
    if (!copy_all(source.handle, target.handle, buffer, size) || !finish_file(target, original)
        || !file_rename(made.c_str(), name)) {
        fail_and_remove(name, target, made.c_str());
        source.close();
        file_remove(TEMP_FILE_NAME);
        return false;
    }
    source.close();
    if (!file_remove(TEMP_FILE_NAME))
        report_file_error(TEMP_FILE_NAME);
    return true;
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

    OpenFile temp;
    if (!create_temp_file(temp))
        return fail(TEMP_FILE_NAME);

    // From here on the temporary file is this call's own.
    unsigned char input_buffer[INPUT_BUFFER_SIZE];
    unsigned char output_buffer[OUTPUT_BUFFER_SIZE];
    InputStream in = input_stream(input.handle, input_buffer, sizeof input_buffer);
    OutputStream out = output_stream(temp.handle, output_buffer, sizeof output_buffer);
    convert_stream(in, out, mode);
    if (in.error != 0) {
        set_last_error(in.error);
        return fail_and_remove(name, temp, TEMP_FILE_NAME);
    }
    if (!output_flush(out)) {
        set_last_error(out.error);
        return fail_and_remove(TEMP_FILE_NAME, temp, TEMP_FILE_NAME);
    }
    if (!finish_file(temp, original))
        return fail_and_remove(TEMP_FILE_NAME, temp, TEMP_FILE_NAME);
    input.close();

    if (file_rename(TEMP_FILE_NAME, name))
        return true;
    if (last_error() == ERROR_CROSS_DEVICE)
        return replace_across_file_systems(name, original, output_buffer, sizeof output_buffer);
    return fail_and_remove(name, temp, TEMP_FILE_NAME);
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
