// The in-place rewrite of the files of a run.
//
// Each file is streamed through the engine into a temporary file made in
// the current directory. Only when every byte is written and on the disk,
// and the temporary file has the file's access rights, attributes and
// times, does it take the file's place, in one rename: a crash at any
// moment leaves the file with its old bytes or its new ones. Until then
// the file is only read, so every failure leaves it as it was, and the
// temporary file is removed again.
//
// Small files are converted a batch ahead, written out to the disk
// together, and then put in place one by one in the order they were
// named; each report comes in that order, as if they were done one at a
// time.
//
// A file that another program changes while it is read is left as that
// program made it, and of two runs that put one file in place at once,
// the second finds it changed. A symbolic link stays a link: the file it
// leads to is replaced.
#include "convert.h"

#include "platform/console.h"
#include "platform/dir_search.h"
#include "platform/error.h"
#include "platform/file_access.h"
#include "platform/file_ops.h"
#include "platform/temp_file.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace {

constexpr std::size_t INPUT_BUFFER_SIZE = 256 * 1024;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 2 * INPUT_BUFFER_SIZE + 64;

// A batch: as many files, or as many bytes, as are converted ahead before
// they are written out together.
constexpr std::size_t BATCH_FILES = 64;
constexpr std::int64_t BATCH_BYTES = 64 * 1024 * 1024;

// The two stream buffers, with the output 1088 bytes further from the
// input than a multiple of 4096: where no byte is dropped, a load of the
// engine would otherwise wait on the store just before it to the same
// offset of another page.
constexpr std::size_t STAGGER = 1088;

// Page-aligned: the system copies into and out of a buffer that starts
// within a page much more slowly.
struct alignas(4096) Buffers {
    unsigned char storage[INPUT_BUFFER_SIZE + STAGGER + OUTPUT_BUFFER_SIZE];
    unsigned char* input() { return storage; }
    unsigned char* output() { return storage + INPUT_BUFFER_SIZE + STAGGER; }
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

// One file on its road, from its opening to its report.
struct FileJob {
    const char* name = nullptr;
    OpenFile input;
    FileStatus original;        // of the input, when it was opened
    TempFile temp;
    bool converted = false;     // `temp` holds the converted file
    int error = 0;              // why the file stays as it was; 0 if it does not
    const char* reported = nullptr;     // the name its report gives
    bool temp_input = false;    // the file is a temporary file, held by this run
    int left_error = 0;         // why a temporary file of it could not be removed
    std::string left_name;      // and that file's name
};

// Removes a temporary file of the job's; one whose name stays is reported
// after the file, with the reason.
void discard(FileJob& job, TempFile& temp)
{
    int error = last_error();
    if (!temp_file_discard(temp) && job.left_error == 0) {
        job.left_error = last_error() != 0 ? last_error() : EIO;
        try {
            job.left_name = temp.name;
        } catch (const std::bad_alloc&) {
            job.left_name.clear();
        }
    }
    set_last_error(error);
}

// The file stays as it was: the temporary file goes, and the report will
// give `reported` (the file's name, or the temporary file's where that is
// the cause) with the current error.
bool left_as_it_was(FileJob& job, const char* reported)
{
    job.error = last_error() != 0 ? last_error() : EIO;
    job.reported = reported;
    job.converted = false;
    discard(job, job.temp);
    job.input.close();
    return false;
}

bool left_as_it_was(FileJob& job) { return left_as_it_was(job, job.name); }

// A failure to make or name the temporary file of the current directory
// is reported under that name only where the name itself is the cause: a
// directory where it cannot be made, or something under the name that is
// no leftover of a run, or that cannot be opened or removed. Any other
// failure is the file's.
bool left_for_temp_name(FileJob& job)
{
    int error = last_error();
    bool temp_name_is_cause = error == ERROR_EXISTS || error == ERROR_BUSY || error == EACCES || error == EPERM
        || error == EROFS || error == ENOSPC
#ifdef EDQUOT
        || error == EDQUOT
#endif
        ;
    return left_as_it_was(job, temp_name_is_cause ? TEMP_FILE_NAME : job.name);
}

// Whether `name` names a temporary file, of this directory or another.
bool names_a_temp_file(const char* name)
{
    return std::strcmp(last_component(name), TEMP_FILE_NAME) == 0;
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

// Whether the opened file is the temporary file of the current directory,
// under whatever name (a link to it, say).
bool is_current_temp_file(const FileStatus& original)
{
    FileStatus entry;
    return file_link_status(TEMP_FILE_NAME, &entry) && same_file(entry, original);
}

// Opens the file and checks that it is one to convert. A temporary file
// that a live run holds is none: it is busy. One that no run holds is
// converted like any other file, and held meanwhile.
bool open_input(FileJob& job)
{
    if (!file_open_read(job.name, &job.input.handle) || !file_status(job.input.handle, &job.original))
        return left_as_it_was(job);
    if (!job.original.is_regular) {
        set_last_error(job.original.is_directory ? ERROR_IS_DIRECTORY : ERROR_NOT_REGULAR_FILE);
        return left_as_it_was(job);
    }
    job.temp_input = names_a_temp_file(job.name) || is_current_temp_file(job.original);
    if (job.temp_input && !file_try_lock(job.input.handle))
        return left_as_it_was(job);
    return true;
}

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

// Creates the temporary file that receives the converted bytes. Where the
// file to convert is a temporary file itself, which this run now holds, it
// never takes the shared name: another run may hold that, waiting for the
// lock this one holds.
bool create_temp(FileJob& job)
{
    TempName kind = job.temp_input ? TempName::Unique : TempName::Shared;
    return temp_file_create(TEMP_FILE_NAME, kind, &job.temp);
}

// Whether the whole file was read: a read that ended before the size the
// file had would leave a file cut short. False with the error set,
// ERROR_BUSY where the file changed meanwhile.
bool read_whole(const InputStream& in, FileJob& job)
{
    if (in.error != 0) {
        set_last_error(in.error);
        return false;
    }
    if (in.total == job.original.size)
        return true;
    if (unchanged_since(job.input.handle, job.original))
        set_last_error(EIO);
    return false;
}

// Converts the opened file into its temporary file. A file without a byte
// that the mode changes is left as it is, with its access time set to its
// modification time where that may be set.
bool convert_into_temp(FileJob& job, ConversionMode mode, Buffers& buffers)
{
    InputStream in = input_stream(job.input.handle, buffers.input(), INPUT_BUFFER_SIZE);
    std::int64_t unchanged = 0;
    if (!find_change(in, mode, &unchanged)) {
        if (!read_whole(in, job))
            return left_as_it_was(job);
        // Unless another program wrote it meanwhile.
        if (!unchanged_since(job.input.handle, job.original))
            return left_as_it_was(job);
        (void)file_set_access_time(job.input.handle, job.original.modified);
        job.input.close();
        return true;
    }

    if (!create_temp(job))
        return left_for_temp_name(job);
    file_copy_flags(job.input.handle, job.temp.handle);
    if (!file_copy_start(job.input.handle, job.temp.handle, unchanged, buffers.output(), OUTPUT_BUFFER_SIZE))
        return left_as_it_was(job);
    OutputStream out = output_stream(job.temp.handle, buffers.output(), OUTPUT_BUFFER_SIZE);
    convert_stream(in, out, mode);
    if (!read_whole(in, job))
        return left_as_it_was(job);
    if (!output_flush(out)) {
        set_last_error(out.error);
        return left_as_it_was(job);
    }
    job.converted = true;
    return true;
}

// Gives a finished, written-out file the access rights, attributes and
// times of the file `source` (status `original`).
bool finish_file(FileHandle source, TempFile& temp, const FileStatus& original)
{
    return file_copy_access(source, temp.handle, original, temp.status)
        && file_set_times(temp.handle, original.modified);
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

// The entry that the converted file is to replace, checked and held just
// before the rename. Another program may have written the file, or put
// another in its place, while it was read; another run may be about to
// put its own conversion there. The file is held against such runs from
// this check to the rename, and stays as the others left it.
bool checked_target(FileJob& job, std::string* target)
{
    return file_try_lock(job.input.handle) && unchanged_since(job.input.handle, job.original)
        && replacement_target(job.name, job.original, target);
}

// The temporary file cannot be renamed onto the file system of the file:
// copies it into a new file beside the file, and puts that in its place.
bool replace_across_file_systems(FileJob& job, Buffers& buffers)
{
    std::string target;
    std::string now;
    TempFile made;
    if (!replacement_target(job.name, job.original, &target) || !temp_file_create(target.c_str(), TempName::Unique, &made))
        return left_as_it_was(job);
    file_copy_flags(job.input.handle, made.handle);
    bool in_place = copy_all(job.temp.handle, made.handle, buffers.output(), OUTPUT_BUFFER_SIZE)
        && temp_file_flush(made) && temp_file_name(made, target.c_str())
        && finish_file(job.input.handle, made, job.original) && checked_target(job, &now);
    if (in_place && now != target) {
        set_last_error(ERROR_BUSY);
        in_place = false;
    }
    if (!in_place || !temp_file_keep(made, target.c_str(), &job.input.handle)) {
        discard(job, made);
        return left_as_it_was(job);
    }
    discard(job, job.temp);
    return true;
}

// Puts the converted, written-out file in the place of the file: named
// beside it, in the directory that guards it, it takes the file's access
// and times there, and then its place.
bool put_in_place(FileJob& job, Buffers& buffers)
{
    if (job.temp.status.device != job.original.device)
        return replace_across_file_systems(job, buffers);
    std::string target;
    std::string now;
    if (!replacement_target(job.name, job.original, &target))
        return left_as_it_was(job);
    if (!temp_file_name(job.temp, target.c_str())) {
        // Another mount of the same file system, say.
        if (last_error() == ERROR_CROSS_DEVICE)
            return replace_across_file_systems(job, buffers);
        // The shared name was not to be had, or the file's directory
        // would not take it.
        return job.temp.named || job.temp.kind != TempName::Shared ? left_as_it_was(job) : left_for_temp_name(job);
    }
    if (!finish_file(job.input.handle, job.temp, job.original) || !checked_target(job, &now))
        return left_as_it_was(job);
    if (now != target) {
        set_last_error(ERROR_BUSY);
        return left_as_it_was(job);
    }
    if (temp_file_keep(job.temp, target.c_str(), &job.input.handle))
        return true;
    // Where the rename is the only way to learn it, the file is read
    // again if its handle had to go for the rename.
    if (last_error() == ERROR_CROSS_DEVICE
        && (job.input.handle != INVALID_FILE_HANDLE || file_open_read(target.c_str(), &job.input.handle)))
        return replace_across_file_systems(job, buffers);
    return left_as_it_was(job);
}

// Runs one step of the job; memory that runs out on the way leaves its file
// as it was.
template <typename Step>
void guarded(FileJob& job, Step step)
{
    try {
        step();
    } catch (const std::bad_alloc&) {
        set_last_error(ENOMEM);
        left_as_it_was(job);
    }
}

// The converted files of jobs [first, last) of `base`, written out to the
// disk together, by a thread of their own where one is to be had, while
// the next batch is converted.
struct Writing {
    FileJob* base = nullptr;
    std::size_t first = 0;
    std::size_t last = 0;
    bool pending = false;       // to be put in place
    std::thread thread;         // joinable while it writes them out
    FileJob* jobs[BATCH_FILES] = {};
    TempFile* temps[BATCH_FILES] = {};
    int errors[BATCH_FILES] = {};
    std::size_t count = 0;
};

void start_writing(FileJob* base, std::size_t first, std::size_t last, Writing& w, bool in_background)
{
    w.base = base;
    w.first = first;
    w.last = last;
    w.pending = true;
    w.count = 0;
    // A file bound for another file system is written out there.
    for (std::size_t i = first; i < last; ++i) {
        if (base[i].converted && base[i].temp.status.device == base[i].original.device) {
            w.jobs[w.count] = &base[i];
            w.temps[w.count++] = &base[i].temp;
        }
    }
    if (in_background && w.count > 0) {
        try {
            w.thread = std::thread(temp_file_flush_all, w.temps, w.count, w.errors);
            return;
        } catch (const std::exception&) {
            // No thread to be had: written out here and now.
        }
    }
    temp_file_flush_all(w.temps, w.count, w.errors);
}

// Waits until the batch of `w` is on the disk, puts each file in place in
// order, and reports each that stays as it was. Whether all were
// converted.
bool put_written(Writing& w, Buffers& buffers)
{
    if (!w.pending)
        return true;
    w.pending = false;
    if (w.thread.joinable())
        w.thread.join();
    for (std::size_t k = 0; k < w.count; ++k) {
        if (w.errors[k] != 0) {
            set_last_error(w.errors[k]);
            left_as_it_was(*w.jobs[k]);
        }
    }
    bool all = true;
    for (std::size_t i = w.first; i < w.last; ++i) {
        FileJob& job = w.base[i];
        if (job.converted)
            guarded(job, [&] { put_in_place(job, buffers); });
        if (job.error != 0) {
            set_last_error(job.error);
            report_file_error(job.reported);
            all = false;
        }
        if (job.left_error != 0) {
            set_last_error(job.left_error);
            report_file_error(job.left_name.c_str());
            all = false;
        }
        job.input.close();
    }
    return all;
}

// Starts the job of one file afresh.
void start_job(FileJob& job, const char* name)
{
    job.input.close();
    (void)temp_file_discard(job.temp);
    job.name = name;
    job.original = FileStatus();
    job.converted = false;
    job.error = 0;
    job.reported = name;
    job.temp_input = false;
    job.left_error = 0;
}

bool out_of_descriptors(const FileJob& job)
{
    return job.error == EMFILE || job.error == ENFILE;
}

// Whether a job in [first, last) reads the file `status` names.
bool reads_same_file(const FileJob* jobs, std::size_t first, std::size_t last, const FileStatus& status)
{
    for (std::size_t i = first; i < last; ++i)
        if (jobs[i].converted && same_file(jobs[i].original, status))
            return true;
    return false;
}

} // namespace

bool convert_files(char* const* names, int count, ConversionMode mode)
{
    // Two batches: one converted while the one before it is written out.
    std::unique_ptr<Buffers> buffers(new (std::nothrow) Buffers);
    std::unique_ptr<FileJob[]> jobs(new (std::nothrow) FileJob[2 * BATCH_FILES]);
    std::unique_ptr<Writing> writing(new (std::nothrow) Writing);
    std::unique_ptr<Writing> now(new (std::nothrow) Writing);
    if (!buffers || !jobs || !writing || !now) {
        for (int i = 0; i < count; ++i) {
            set_last_error(ENOMEM);
            report_file_error(names[i]);
        }
        return count == 0;
    }

    // Each file of a batch holds two files open; putting one in place may
    // take two more, besides the standard streams.
    std::size_t limit = file_handle_limit();
    std::size_t batch_files = limit < 4 * BATCH_FILES + 8 ? (limit > 12 ? (limit - 8) / 4 : 1) : BATCH_FILES;
    // Under a limit too small even for that, one batch at a time.
    bool in_flight = limit >= 4 * batch_files + 8;

    bool all = true;
    FileJob* batch = jobs.get();    // the batch in hand is [first, next) of it
    std::size_t first = 0;
    std::size_t next = 0;
    std::int64_t bytes = 0;
    // Puts in place the batch being written out, then the one in hand.
    auto settle_all = [&] {
        all &= put_written(*writing, *buffers);
        start_writing(batch, first, next, *now, false);
        all &= put_written(*now, *buffers);
        first = next;
    };
    for (int i = 0; i < count; ++i) {
        FileJob& job = batch[next];
        bool alone = false;
        guarded(job, [&] {
            start_job(job, names[i]);
            bool opened = open_input(job);
            // A file that an earlier one reads too (named twice, or by
            // another link) is read only after that one is in place, and a
            // temporary file, which this run now holds, only on its own: the
            // others may have to wait for that name. Where descriptors run
            // out, the batches are settled to free them.
            bool earlier = first < next || writing->pending;
            alone = opened && job.temp_input;
            if ((opened
                 && (reads_same_file(batch, first, next, job.original)
                     || (writing->pending
                         && reads_same_file(writing->base, writing->first, writing->last, job.original))))
                || (alone && earlier) || (out_of_descriptors(job) && earlier)) {
                start_job(job, names[i]);
                settle_all();
                opened = open_input(job);
            }
            if (opened && !convert_into_temp(job, mode, *buffers) && out_of_descriptors(job)
                && (first < next || writing->pending)) {
                start_job(job, names[i]);
                settle_all();
                if (open_input(job))
                    convert_into_temp(job, mode, *buffers);
            }
        });
        if (job.converted)
            bytes += job.original.size;
        ++next;
        if ((job.converted && job.temp.named) || alone || (!in_flight && next == batch_files)) {
            // A temporary file with a name holds it until it is in place.
            settle_all();
            first = next = 0;
            bytes = 0;
        } else if (next == batch_files || bytes >= BATCH_BYTES) {
            // This batch goes to the disk while the one before it is put
            // in place, and the next is converted.
            start_writing(batch, first, next, *now, true);
            all &= put_written(*writing, *buffers);
            std::swap(writing, now);
            batch = batch == jobs.get() ? jobs.get() + BATCH_FILES : jobs.get();
            first = next = 0;
            bytes = 0;
        }
    }
    settle_all();
    return all;
}

bool convert_file(const char* name, ConversionMode mode)
{
    char* names[] = {const_cast<char*>(name)};
    return convert_files(names, 1, mode);
}

void report_file_error(const char* name)
{
    int error = last_error();
    char text[256];
    error_text(error, text, sizeof text);
    // Put together without allocating, as one write where it fits: memory
    // may be what ran out.
    char line[4096];
    bool named = name != nullptr && name[0] != '\0';
    std::size_t name_length = named ? std::strlen(name) : 0;
    std::size_t text_length = std::strlen(text);
    if (name_length + text_length + 3 > sizeof line) {
        write_error_stream(name, name_length);
        write_error_stream(": ", 2);
        write_error_stream(text, text_length);
        write_error_stream("\n", 1);
        return;
    }
    std::size_t length = 0;
    if (named) {
        std::memcpy(line, name, name_length);
        std::memcpy(line + name_length, ": ", 2);
        length = name_length + 2;
    }
    std::memcpy(line + length, text, text_length);
    length += text_length;
    line[length++] = '\n';
    write_error_stream(line, length);
}
