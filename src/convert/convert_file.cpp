// The road of one file.
//
// The file is streamed through the engine into a temporary file made in
// its own directory, relative to that directory held open. Only when every
// byte is written, the temporary file has the file's access rights,
// attributes and times, and all of it is on the disk, does it take the
// file's place, in one rename: a crash at any moment leaves the file with
// its old bytes or its new ones, and its own access. Until then the file is
// only read, so every failure leaves it as it was, and the temporary file
// goes again.
//
// A file that another program changes while it is read is left as that
// program made it, and of two runs that put one file in place at once,
// the second finds it changed. A symbolic link stays a link: the file it
// leads to is replaced, in its own directory.
#include "file_road.h"

#include "platform/error.h"
#include "platform/file_access.h"
#include "platform/path.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The file stays as it was: the temporary file goes, and the report will
// give `reported` (empty: the file's own name) with the current error.
void left_as_it_was(FileRoad& road, std::string reported = std::string())
{
    Outcome& outcome = road.outcome;
    outcome.error = last_error() != 0 ? last_error() : EIO;
    outcome.reported.swap(reported);
    if (road.temp.handle != INVALID_FILE_HANDLE && !temp_file_discard(road.temp) && outcome.left_error == 0) {
        outcome.left_error = last_error() != 0 ? last_error() : EIO;
        try {
            outcome.left_name = join_file_name(road.directory->path, TEMP_FILE_NAME);
        } catch (const std::bad_alloc&) {
            outcome.left_name.clear();
        }
    }
    road.input.close();
    road.stage = Stage::LeftAsItWas;
}

// The file stays as it was because of what is under the shared name of
// its directory: something that is no run's temporary file, a run that
// holds it too long, a leftover that cannot be opened. The report names
// the file, then that name.
void left_for_temp_name(FileRoad& road)
{
    int error = last_error();
    std::string reported = road.name;
    reported.append(": ").append(join_file_name(road.directory->path, TEMP_FILE_NAME));
    set_last_error(error);
    left_as_it_was(road, std::move(reported));
}

bool temp_name_is_cause(int error)
{
    return error == ERROR_EXISTS || error == ERROR_BUSY || error == EACCES || error == EPERM;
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

// A directory record, closed when the last road that holds it lets it go.
std::shared_ptr<Directory> new_directory()
{
    return std::shared_ptr<Directory>(new Directory, [](Directory* d) {
        directory_close(*d);
        delete d;
    });
}

// The directory `path`, opened, or the one of the file before where that
// is the same path.
bool open_directory(const std::string& path, DirectoryCache& cache, std::shared_ptr<Directory>* directory)
{
    if (cache && cache->path == path) {
        *directory = cache;
        return true;
    }
    std::shared_ptr<Directory> opened = new_directory();
    if (!directory_open(path, opened.get()))
        return false;
    *directory = opened;
    cache = std::move(opened);
    return true;
}

// Where the file is a temporary file of this program (the shared name of
// its directory, or a link to it), holds it from here on, once every file
// before it is settled: while this run holds the name, none of them could
// take it. ERROR_BUSY where a live run holds it.
bool held_if_temp_file(FileRoad& road, const Turn& turn)
{
    FileStatus temp;
    road.holds_temp_name = road.base == TEMP_FILE_NAME
        || (road.original.links > 1 && file_entry_status(*road.directory, TEMP_FILE_NAME, &temp)
            && same_file(temp, road.original));
    if (!road.holds_temp_name)
        return true;
    if (turn.wait != nullptr) {
        turn.wait(turn.context);
        // Opened before its turn, it may have been a file of this run's
        // under the name for its rename: by now the name is what it is.
        FileStatus now;
        if (!file_entry_status(*road.directory, road.base.c_str(), &now))
            return false;
        if (!same_file(now, road.original)) {
            set_last_error(ERROR_BUSY);
            return false;
        }
    }
    return file_try_lock(road.input.handle);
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

// Whether the whole file was read: a read that ended before the size the
// file had would leave a file cut short. False with the error set,
// ERROR_BUSY where the file changed meanwhile.
bool read_whole(const InputStream& in, const FileRoad& road)
{
    if (in.error != 0) {
        set_last_error(in.error);
        return false;
    }
    if (in.total == road.original.size)
        return true;
    if (unchanged_since(road.input.handle, road.original))
        set_last_error(EIO);
    return false;
}

// Makes the temporary file beside the file: without a name where the file
// system allows, else under the shared name, which is taken only in turn.
// A failure of the shared name itself is reported under that name.
bool make_temp(FileRoad& road, const Turn& turn)
{
    if (temp_file_create(*road.directory, TempMaking::UnnamedOnly, &road.temp))
        return true;
    if (last_error() != ERROR_NEEDS_NAME) {
        left_as_it_was(road);
        return false;
    }
    if (turn.wait != nullptr)
        turn.wait(turn.context);
    if (temp_file_create(*road.directory, TempMaking::UnnamedOrNamed, &road.temp))
        return true;
    if (temp_name_is_cause(last_error()))
        left_for_temp_name(road);
    else
        left_as_it_was(road);
    return false;
}

// Whether the file is still the one read, unchanged, under its entry, and
// held against other runs from here to its rename: another program may
// have written it, or put another in its place, while it was read; another
// run may be about to put its own conversion there.
bool checked_target(const FileRoad& road)
{
    FileStatus entry;
    if (!file_try_lock(road.input.handle) || !unchanged_since(road.input.handle, road.original)
        || !file_entry_status(*road.directory, road.base.c_str(), &entry))
        return false;
    if (entry.is_link || !same_file(entry, road.original)) {
        set_last_error(ERROR_BUSY);
        return false;
    }
    return true;
}

// Runs one step of the road; memory that runs out on the way leaves the
// file as it was.
template <typename Step>
void guarded(FileRoad& road, Step step)
{
    try {
        step();
    } catch (const std::bad_alloc&) {
        set_last_error(ENOMEM);
        left_as_it_was(road);
    }
}

} // namespace

void road_start(FileRoad& road, const char* name)
{
    road.input.close();
    if (road.temp.handle != INVALID_FILE_HANDLE)
        (void)temp_file_discard(road.temp);
    road.name = name;
    road.stage = Stage::Named;
    road.original = FileStatus();
    road.directory.reset();
    road.base.clear();
    road.holds_temp_name = false;
    road.outcome = Outcome();
}

namespace {

// Opens the entry of the file in its directory. A symbolic link is
// followed to the entry it leads to, in that entry's own directory, held
// from here on: the entry that is read is the one that is replaced.
bool open_entry(FileRoad& road)
{
    if (file_open_read_in(*road.directory, road.base.c_str(), &road.input.handle))
        return true;
    if (last_error() != ERROR_IS_LINK)
        return false;
    std::shared_ptr<Directory> target = new_directory();
    std::string entry;
    if (!directory_follow_link(*road.directory, road.base.c_str(), target.get(), &entry))
        return false;
    road.directory = std::move(target);
    road.base.swap(entry);
    if (file_open_read_in(*road.directory, road.base.c_str(), &road.input.handle))
        return true;
    if (last_error() == ERROR_IS_LINK)
        set_last_error(ERROR_BUSY);     // a link put in its place since
    return false;
}

void road_open(FileRoad& road, const Turn& turn, DirectoryCache& cache)
{
    guarded(road, [&] {
        std::string directory;
        split_file_name(road.name, &directory, &road.base);
        if (road.base.empty()) {
            // A name that ends as a directory's does: at best a directory.
            Directory named;
            if (directory_open(road.name, &named)) {
                directory_close(named);
                set_last_error(ERROR_IS_DIRECTORY);
            }
            return left_as_it_was(road);
        }
        // The shared name is this run's too, for an instant before each
        // rename in its directory: named as a file, it is opened in its
        // turn, as what is under it by then.
        if (road.base == TEMP_FILE_NAME && turn.wait != nullptr)
            turn.wait(turn.context);
        if (!open_directory(directory, cache, &road.directory) || !open_entry(road)
            || !file_status(road.input.handle, &road.original))
            return left_as_it_was(road);
        if (!road.original.is_regular) {
            set_last_error(road.original.is_directory ? ERROR_IS_DIRECTORY : ERROR_NOT_REGULAR_FILE);
            return left_as_it_was(road);
        }
        if (!held_if_temp_file(road, turn))
            return left_as_it_was(road);
        road.stage = Stage::Opened;
    });
}

void road_convert(FileRoad& road, ConversionMode mode, Buffers& buffers, const Turn& turn)
{
    guarded(road, [&] {
        InputStream in = input_stream(road.input.handle, buffers.input(), buffers.input_size);
        in.size = road.original.size;
        std::int64_t unchanged = 0;
        if (!find_change(in, mode, &unchanged)) {
            if (!read_whole(in, road))
                return left_as_it_was(road);
            road.stage = Stage::NothingToChange;
            return;
        }
        if (!make_temp(road, turn))
            return;
        FileHandle input = road.input.handle;
        if (!file_copy_flags(input, road.temp.handle)
            || !file_copy_start(input, road.temp.handle, unchanged, buffers.output(), buffers.output_size()))
            return left_as_it_was(road);
        OutputStream out = output_stream(road.temp.handle, buffers.output(), buffers.output_size());
        convert_stream(in, out, mode);
        if (!read_whole(in, road))
            return left_as_it_was(road);
        if (!output_flush(out)) {
            set_last_error(out.error);
            return left_as_it_was(road);
        }
        if (!file_copy_access(input, road.temp.handle, road.original, road.temp.status)
            || !file_set_times(road.temp.handle, road.original.modified))
            return left_as_it_was(road);
        road.stage = Stage::Converted;
    });
}

void road_flush(FileRoad& road)
{
    if (!temp_file_flush(road.temp))
        return left_as_it_was(road);
    road.stage = Stage::Flushed;
}

void road_put_in_place(FileRoad& road)
{
    guarded(road, [&] {
        // The file's own entry is the shared name, held by this run: it is
        // checked before that entry goes for the new file's.
        if (road.holds_temp_name && !checked_target(road))
            return left_as_it_was(road);
        if (!temp_file_name(road.temp, road.holds_temp_name ? &road.original : nullptr))
            return temp_name_is_cause(last_error()) ? left_for_temp_name(road) : left_as_it_was(road);
        if (!road.holds_temp_name && !checked_target(road))
            return left_as_it_was(road);
        int left = 0;
        bool kept = temp_file_keep(road.temp, road.base.c_str(), road.original, &road.input.handle, &left);
        if (left != 0) {
            // The file it replaced stays under the shared name: reported,
            // and let go at once, so that nobody waits for it as for a
            // live run's.
            road.outcome.left_error = left;
            road.outcome.left_name = join_file_name(road.directory->path, TEMP_FILE_NAME);
            road.input.close();
        }
        if (!kept)
            return left_as_it_was(road);
        road.stage = Stage::InPlace;
    });
}

void road_leave_as_it_is(FileRoad& road)
{
    // Closed by whoever starts the record afresh, or ends it.
    // Unless another program wrote it meanwhile, with its access time set
    // to its modification time where that may be set.
    if (!unchanged_since(road.input.handle, road.original))
        return left_as_it_was(road);
    (void)file_set_access_time(road.input.handle, road.original.modified);
}

} // namespace

void road_carry(FileRoad& road, ConversionMode mode, Buffers& buffers, const Turn& turn, DirectoryCache& cache)
{
    road_open(road, turn, cache);
    if (road.stage == Stage::Opened)
        road_convert(road, mode, buffers, turn);
    if (road.stage == Stage::Converted)
        road_flush(road);
}

void road_settle(FileRoad& road)
{
    if (road.stage == Stage::Flushed)
        road_put_in_place(road);
    else if (road.stage == Stage::NothingToChange)
        road_leave_as_it_is(road);
}

bool road_out_of_handles(const FileRoad& road)
{
    return road.stage == Stage::LeftAsItWas && (road.outcome.error == EMFILE || road.outcome.error == ENFILE);
}

bool road_report(const FileRoad& road)
{
    const Outcome& outcome = road.outcome;
    if (road.stage == Stage::LeftAsItWas) {
        set_last_error(outcome.error);
        report_file_error(outcome.reported.empty() ? road.name : outcome.reported.c_str());
    }
    if (outcome.left_error != 0) {
        set_last_error(outcome.left_error);
        report_file_error(outcome.left_name.c_str());
    }
    return road.stage != Stage::LeftAsItWas && outcome.left_error == 0;
}

bool convert_file(const char* name, ConversionMode mode)
{
    Buffers buffers;
    if (!make_buffers(INPUT_BUFFER_SIZE, &buffers)) {
        set_last_error(ENOMEM);
        report_file_error(name);
        return false;
    }
    FileRoad road;
    DirectoryCache cache;
    const Turn alone;
    road_start(road, name);
    road_carry(road, mode, buffers, alone, cache);
    road_settle(road);
    return road_report(road);
}
