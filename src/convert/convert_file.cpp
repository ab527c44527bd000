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

#include "platform/console.h"
#include "platform/error.h"
#include "platform/file_access.h"
#include "platform/path.h"

#include <algorithm>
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
// is the same path; `*fresh` says whether it was opened now.
bool open_directory(const std::string& path, DirectoryCache& cache, std::shared_ptr<Directory>* directory,
                    bool* fresh)
{
    *fresh = false;
    if (cache && cache->path == path) {
        *directory = cache;
        return true;
    }
    std::shared_ptr<Directory> opened = new_directory();
    if (!directory_open(path, opened.get()))
        return false;
    *fresh = true;
    *directory = opened;
    cache = std::move(opened);
    return true;
}

// Whether the file, under another name, is also the one under the shared
// name of its directory (a link to it), which the road may hold only in
// its turn, once every file before it is settled: while this run holds
// the name, none of them could take it.
bool is_temp_file(FileRoad& road)
{
    FileStatus temp;
    return road.original.links > 1 && file_entry_status(*road.directory, TEMP_FILE_NAME, &temp)
        && same_file(temp, road.original);
}

bool is_given(const GivenTempNames& given, const Directory& directory)
{
    for (const DirectoryId& id : given)
        if (id.device == directory.device && id.inode == directory.inode)
            return true;
    return false;
}

// The file under the shared name of its directory, named as a file or
// reached through a link, is never converted (see file_road.h): it is
// left as it was, busy where a live run holds it as its temporary file.
void refuse_temp_name(FileRoad& road)
{
    set_last_error(file_is_locked(road.input.handle) ? ERROR_BUSY : ERROR_EXISTS);
    left_as_it_was(road);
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

// The road goes no further before its turn: what it holds goes, and it is
// carried again, from its start, once every file before it is settled.
void wait_for_turn(FileRoad& road)
{
    road.input.close();
    if (road.temp.handle != INVALID_FILE_HANDLE)
        (void)temp_file_discard(road.temp);
    road.stage = Stage::WaitsForTurn;
}

// Makes the temporary file beside the file: without a name where the file
// system allows, else under the shared name, which is taken only in turn.
// A failure of the shared name itself is reported under that name, and so
// is a file whose directory's shared name is a file the run was given.
bool make_temp(FileRoad& road, bool in_turn)
{
    if (road.temp_name_given) {
        set_last_error(ERROR_EXISTS);
        left_for_temp_name(road);
        return false;
    }
    if (road.directory->makes_unnamed_files) {
        if (temp_file_create(*road.directory, &road.temp))
            return true;
        if (last_error() != ERROR_NEEDS_NAME) {
            left_as_it_was(road);
            return false;
        }
        // Refused after all: this file, and every one after it there, is
        // made under the shared name.
    }
    if (!in_turn) {
        wait_for_turn(road);
        return false;
    }
    if (temp_file_create(*road.directory, &road.temp))
        return true;
    if (temp_name_is_cause(last_error()))
        left_for_temp_name(road);
    else
        left_as_it_was(road);
    return false;
}

// Holds the open file against other runs until it is closed: where an
// open file is not replaced, its open does that already (and its sharing
// keeps writers out); else its lock.
bool hold_against_other_runs(FileHandle file)
{
    return OPEN_FILE_HOLDS_OFF_REPLACEMENT || file_try_lock(file);
}

// Whether the file is still the one read, unchanged, under its entry, and
// held against other runs from here to its rename: another program may
// have written it, or put another in its place, while it was read; another
// run may be about to put its own conversion there.
bool checked_target(const FileRoad& road)
{
    FileStatus entry;
    if (!hold_against_other_runs(road.input.handle) || !unchanged_since(road.input.handle, road.original)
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

void road_release(FileRoad& road)
{
    road.input.close();
    if (road.temp.handle != INVALID_FILE_HANDLE)
        (void)temp_file_discard(road.temp);
    road.directory.reset();
}

void road_start(FileRoad& road, const char* name)
{
    road_release(road);
    road.name = name;
    road.stage = Stage::Named;
    road.original = FileStatus();
    road.directory.reset();
    road.base.clear();
    road.holds_temp_name = false;
    road.temp_name_given = false;
    road.outcome = Outcome();
}

namespace {

// Opens the entry of the file in its directory. A symbolic link is
// followed to the entry it leads to, in that entry's own directory, held
// from here on: the entry that is read is the one that is replaced.
bool open_entry(FileRoad& road, bool* fresh)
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
    *fresh = true;
    if (file_open_read_in(*road.directory, road.base.c_str(), &road.input.handle))
        return true;
    if (last_error() == ERROR_IS_LINK)
        set_last_error(ERROR_BUSY);     // a link put in its place since
    return false;
}

void road_open(FileRoad& road, bool in_turn, DirectoryCache& cache, const GivenTempNames& given)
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
        if (may_be_temp_file_name(road.base.c_str()) && !in_turn)
            return wait_for_turn(road);
        bool fresh = false;
        if (!open_directory(directory, cache, &road.directory, &fresh))
            return left_as_it_was(road);
        // Where temporary files are made under the shared name, the files
        // go one at a time, each opened only in its turn: a file opened
        // before may be one that a file before it replaces, under another
        // spelling that the file system gives a number of its own (FAT
        // through FUSE), and letting it go stamps it.
        if (!in_turn && !road.directory->makes_unnamed_files)
            return wait_for_turn(road);
        if (!open_entry(road, &fresh) || !file_status(road.input.handle, &road.original))
            return left_as_it_was(road);
        if (!in_turn && !road.directory->makes_unnamed_files)
            return wait_for_turn(road);     // led there by a link
        if (!road.original.is_regular) {
            set_last_error(road.original.is_directory ? ERROR_IS_DIRECTORY : ERROR_NOT_REGULAR_FILE);
            return left_as_it_was(road);
        }
        if (is_temp_file_name(*road.directory, road.base.c_str())) {
            if (!in_turn)
                return wait_for_turn(road);     // led there by a link
            return refuse_temp_name(road);
        }
        road.temp_name_given = is_given(given, *road.directory);
        road.holds_temp_name = is_temp_file(road);
        // A directory opened anew has a leftover of a killed run in it
        // removed, whatever its files need; unless the file is that one,
        // or the run was given it as a file.
        if (fresh && !road.holds_temp_name && !road.temp_name_given)
            temp_file_reclaim(*road.directory);
        if (road.holds_temp_name && !in_turn)
            return wait_for_turn(road);
        if (road.holds_temp_name && !hold_against_other_runs(road.input.handle))
            return left_as_it_was(road);
        road.stage = Stage::Opened;
    });
}

void road_convert(FileRoad& road, ConversionMode mode, Buffers& buffers, bool in_turn)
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
        if (!make_temp(road, in_turn))
            return;
        FileHandle input = road.input.handle;
        if (!file_copy_flags(input, road.temp.handle, *road.directory)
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
        // A large file sets out for the disk at once, while the files
        // after it are converted: the flush that waits for it waits less.
        if (road.original.size >= LARGE_FILE_SIZE)
            file_start_write_out(road.temp.handle);
        if (!file_copy_access(input, road.temp.handle, road.original, road.temp.status)
            || !file_set_times(road.temp.handle, road.original.modified))
            return left_as_it_was(road);
        road.stage = Stage::Converted;
    });
}

void road_put_in_place(FileRoad& road)
{
    guarded(road, [&] {
        // The file's own entry is the shared name, held by this run: it is
        // checked before that entry goes for the new file's.
        if (road.holds_temp_name && !checked_target(road))
            return left_as_it_was(road);
        // A file made under the shared name has it already.
        if (!road.temp.named && !temp_file_name(road.temp, road.holds_temp_name ? &road.original : nullptr))
            return temp_name_is_cause(last_error()) ? left_for_temp_name(road) : left_as_it_was(road);
        // Held against other runs from here to its rename, and not
        // written since it was read: a write now would otherwise be found
        // only once the file is exchanged, which is then undone. The
        // shared name's own keeping checks the rest.
        if (!road.holds_temp_name
            && (!hold_against_other_runs(road.input.handle) || !unchanged_since(road.input.handle, road.original)))
            return left_as_it_was(road);
        // Where an open file holds off its replacement, it is let go
        // first: it has just been seen to be as it was read, and is seen
        // by its status from here on.
        if (OPEN_FILE_HOLDS_OFF_REPLACEMENT && !road.input.close())
            return left_as_it_was(road);
        int left = 0;
        bool kept = temp_file_keep(road.temp, road.base.c_str(), road.original, road.input.handle, &left);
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
    road.stage = Stage::Unchanged;
}

// Whether a failure is one that other files in flight may cause, and that
// this file may not meet in its turn: open files or room on the disk that
// ran out while they held theirs.
bool others_may_cause(int error)
{
#ifdef EDQUOT
    if (error == EDQUOT)
        return true;
#endif
    return error == EMFILE || error == ENFILE || error == ENOSPC;
}

} // namespace

void road_carry(FileRoad& road, ConversionMode mode, Buffers& buffers, bool in_turn, DirectoryCache& cache,
                const GivenTempNames& given)
{
    road_open(road, in_turn, cache, given);
    if (road.stage == Stage::Opened)
        road_convert(road, mode, buffers, in_turn);
    // Flushed here where the file system flushes no batch, or where the
    // file goes alone.
    if (road.stage == Stage::Converted && (in_turn || !road.directory->flushes_by_batch))
        road_flush(road);
    if (!in_turn && road.stage == Stage::LeftAsItWas && others_may_cause(road.outcome.error)
        && road.outcome.left_error == 0)
        wait_for_turn(road);
}

bool road_waits_for_room(const FileRoad& road)
{
    return road.stage == Stage::WaitsForTurn && others_may_cause(road.outcome.error);
}

void road_flush(FileRoad& road)
{
    if (!temp_file_flush(road.temp))
        return left_as_it_was(road);
    road.stage = Stage::Flushed;
}

void road_settle(FileRoad& road)
{
    if (road.stage == Stage::Flushed)
        road_put_in_place(road);
    else if (road.stage == Stage::NothingToChange)
        road_leave_as_it_is(road);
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

void error_stream_note(ErrorStream& stream)
{
    stream.known = error_stream_status(&stream.status);
}

bool road_is_error_stream(const FileRoad& road, const ErrorStream& stream)
{
    return stream.known && road.original.inode != 0 && same_file(road.original, stream.status);
}

void error_stream_follow(ErrorStream& stream, const FileRoad& road)
{
    if (road.stage != Stage::InPlace || !road_is_error_stream(road, stream))
        return;
    // Where it cannot be, the reports go on into the file it replaced.
    if (error_stream_reopen(*road.directory, road.base.c_str()))
        error_stream_note(stream);
}

bool touch(Touched& touched, const FileRoad& road, std::size_t most)
{
    if (road.stage != Stage::InPlace)
        return true;
    for (const auto& directory : touched)
        if (directory == road.directory || directory->path == road.directory->path)
            return true;
    bool made = touched.size() < most || make_lasting(touched, false);
    try {
        touched.push_back(road.directory);
    } catch (const std::bad_alloc&) {
        // Written out at once where it cannot wait.
        Touched alone(1, road.directory);
        touched.clear();
        return make_lasting(alone, false) && made;
    }
    return made;
}

bool make_lasting(Touched& touched, bool whole)
{
    bool all = true;
    for (std::size_t i = 0; i < touched.size(); ++i) {
        const Directory& directory = *touched[i];
        // A file system flushed whole once for all its directories.
        bool once = whole && directory.flushes_by_batch;
        bool done = false;
        for (std::size_t j = 0; once && j < i && !done; ++j)
            done = touched[j]->flushes_by_batch && touched[j]->device == directory.device;
        if (done || directory_flush(directory, whole))
            continue;
        all = false;
        report_file_error(directory.path.c_str());
    }
    touched.clear();
    return all;
}

bool find_given_temp_names(char* const* names, std::size_t count, GivenTempNames* given)
{
    try {
        std::string path;
        std::string base;
        for (std::size_t i = 0; i < count; ++i) {
            split_file_name(names[i], &path, &base);
            if (!may_be_temp_file_name(base.c_str()))
                continue;
            std::shared_ptr<Directory> directory = new_directory();
            if (!directory_open(path, directory.get()))
                continue;       // its file is reported in its turn
            // Only a regular file: nothing else is ever removed as a
            // leftover.
            FileStatus entry;
            if (is_temp_file_name(*directory, base.c_str())
                && file_entry_status(*directory, TEMP_FILE_NAME, &entry) && entry.is_regular && !entry.is_link
                && !is_given(*given, *directory))
                given->push_back({directory->device, directory->inode});
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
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
    road_start(road, name);
    road_carry(road, mode, buffers, true, cache, GivenTempNames());
    road_settle(road);
    bool converted = road_report(road);
    Touched touched;
    touch(touched, road);
    return make_lasting(touched, false) && converted;
}
