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
#include "platform/waiting.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The shared name of the road's directory, as a report gives it.
Error shared_name_of(const FileRoad& road, std::string* name)
{
    return unless_out_of_memory([&] {
        *name = join_file_name(road.directory->path, TEMP_FILE_NAME);
        return Error();
    });
}

// The file stays as it was, for `error`: the temporary file goes, and the
// report will give the file's name with it.
void left_as_it_was(FileRoad& road, Error error)
{
    Outcome& outcome = road.outcome;
    outcome.error = error;
    if (road.temp.handle != INVALID_FILE_HANDLE) {
        Error discarded = temp_file_discard(road.temp);
        if (discarded.failed() && outcome.left_error.ok()) {
            outcome.left_error = discarded;
            if (shared_name_of(road, &outcome.left_name).failed())
                outcome.left_name.clear();
        }
    }
    (void)road.input.close();
    road.stage = Stage::LeftAsItWas;
}

// The file stays as it was, for `error`, because of what is under the
// shared name of its directory: something that is no run's temporary
// file, a run that holds it too long, a leftover that cannot be opened.
// The report names the file, then that name.
void left_for_temp_name(FileRoad& road, Error error)
{
    if (Error named = shared_name_of(road, &road.outcome.shared_name); named.failed())
        return left_as_it_was(road, named);
    road.outcome.naming = Naming::FileAndSharedName;
    left_as_it_was(road, error);
}

bool temp_name_is_cause(Error error)
{
    int e = error.number;
    return e == ERROR_EXISTS || e == ERROR_BUSY || e == EACCES || e == EPERM;
}

// Left as it was, for `error`, reported under the file's name, or under
// the shared name too where that is the cause.
void left_for(FileRoad& road, Error error)
{
    if (temp_name_is_cause(error))
        left_for_temp_name(road, error);
    else
        left_as_it_was(road, error);
}

// Whether the open file is still as it was read (`original`): not written,
// truncated or changed in its status meanwhile. ERROR_BUSY where it was
// written in place; ERROR_REPLACED where only its status changed: another
// run replaced it (its last name went), set its times, or its access
// changed.
Error unchanged_since(FileHandle file, const FileStatus& original)
{
    FileStatus now;
    if (Error error = file_status(file, &now); error.failed())
        return error;
    if (unchanged_file(original, now))
        return Error();
    return Error(written_in_place(original, now) ? ERROR_BUSY : ERROR_REPLACED);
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
Error open_directory(const std::string& path, DirectoryCache& cache, std::shared_ptr<Directory>* directory,
                     bool* fresh)
{
    *fresh = false;
    if (cache && cache->path == path) {
        *directory = cache;
        return Error();
    }
    std::shared_ptr<Directory> opened = new_directory();
    if (Error error = directory_open(path, opened.get()); error.failed())
        return error;
    *fresh = true;
    *directory = opened;
    cache = std::move(opened);
    return Error();
}

// Whether the files of `directory` may be opened and converted out of
// their turn: where temporary files are made without a name, and an open
// file does not hold off its replacement.
bool goes_out_of_turn(const Directory& directory)
{
    return directory.makes_unnamed_files && !directory.open_file_holds_off_replacement;
}

// Whether the file, under another name, is also the one under the shared
// name of its directory (a link to it), which the road may hold only in
// its turn, once every file before it is settled: while this run holds
// the name, none of them could take it.
bool is_temp_file(FileRoad& road)
{
    FileStatus temp;
    return road.original.links > 1 && file_entry_status(*road.directory, TEMP_FILE_NAME, &temp).ok()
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
    left_as_it_was(road, Error(file_is_locked(road.input.handle) ? ERROR_BUSY : ERROR_EXISTS));
}

// ERROR_REPLACED stands only where nobody else may rename the entries of
// the file's directory, so that another file can have come under its name
// only by the hand of this user or root; elsewhere it may be another
// user's doing, and is reported busy, as any change is.
Error where_trusted(const FileRoad& road, Error error)
{
    bool others = road.directory->others_may_replace_entries;
    return error.number == ERROR_REPLACED && others ? Error(ERROR_BUSY) : error;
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
// file had would leave a file cut short. The read's error; ERROR_BUSY
// where the file changed meanwhile, EIO where it did not and yet ended
// short.
Error read_whole(const InputStream& in, const FileRoad& road)
{
    if (in.error.failed())
        return in.error;
    if (in.total == road.original.size)
        return Error();
    Error changed = unchanged_since(road.input.handle, road.original);
    if (changed.number == ERROR_REPLACED)
        return Error(ERROR_BUSY);   // it was shorter than its size said
    return changed.failed() ? changed : Error(EIO);
}

// The road goes no further before its turn: what it holds goes, and it is
// carried again, from its start, once every file before it is settled.
void wait_for_turn(FileRoad& road)
{
    (void)road.input.close();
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
        left_for_temp_name(road, Error(ERROR_EXISTS));
        return false;
    }
    Directory& directory = *road.directory;
    if (directory.makes_unnamed_files) {
        Error error = temp_file_create(directory, &road.temp);
        if (error.ok())
            return true;
        // Unless its file system refused a file without a name after all,
        // which it makes none of from now on: this file, and every one
        // after it there, is made under the shared name.
        if (directory.makes_unnamed_files) {
            left_as_it_was(road, error);
            return false;
        }
    }
    if (!in_turn) {
        wait_for_turn(road);
        return false;
    }
    Error error = temp_file_create(directory, &road.temp);
    if (error.ok())
        return true;
    left_for(road, error);
    return false;
}

// Holds the open file against other runs until it is closed: where an
// open file is not replaced, its open does that already (and its sharing
// keeps writers out); else its lock.
Error hold_against_other_runs(const FileRoad& road)
{
    return road.directory->open_file_holds_off_replacement ? Error() : file_try_lock(road.input.handle);
}

// Whether the file is held against other runs from here to its rename,
// and still the one read, unchanged (unchanged_since): another program
// may have written it while it was read; another run may have put its
// own conversion there, or hold the lock for the instant before it does,
// which is waited for. A run that has put its own there holds the file
// it replaced until its rename is on the disk: the name tells that at
// once, where the file's change time may not have moved yet.
Error held_unchanged(const FileRoad& road)
{
    HolderWait wait = start_wait(INSTANT_WAIT);
    for (;;) {
        Error held = hold_against_other_runs(road);
        Error changed = unchanged_since(road.input.handle, road.original);
        if (changed.failed() || held.number != ERROR_BUSY)
            return changed.failed() ? changed : held;
        FileStatus entry;
        if (file_entry_status(*road.directory, road.base.c_str(), &entry).ok() && !same_file(entry, road.original))
            return Error(ERROR_REPLACED);
        if (!keep_waiting(wait, false))
            return held;
    }
}

// The same, and still under its entry: another program may have put
// another file in its place.
Error checked_target(const FileRoad& road)
{
    FileStatus entry;
    Error error = held_unchanged(road);
    if (error.ok())
        error = file_entry_status(*road.directory, road.base.c_str(), &entry);
    if (error.ok() && (entry.is_link || !same_file(entry, road.original)))
        error = Error(ERROR_BUSY);
    return error;
}

// Runs one step of the road; memory that runs out on the way leaves the
// file as it was.
template <typename Step>
void guarded(FileRoad& road, Step step)
{
    Error error = unless_out_of_memory([&] {
        step();
        return Error();
    });
    if (error.failed())
        left_as_it_was(road, error);
}

} // namespace

void road_release(FileRoad& road)
{
    (void)road.input.close();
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
Error open_entry(FileRoad& road, bool* fresh)
{
    bool is_link = false;
    Error error = file_open_read_in(*road.directory, road.base.c_str(), &road.input.handle, &is_link);
    if (!is_link)
        return error;
    std::shared_ptr<Directory> target = new_directory();
    std::string entry;
    if (Error followed = directory_follow_link(*road.directory, road.base.c_str(), target.get(), &entry);
        followed.failed())
        return followed;
    road.directory = std::move(target);
    road.base.swap(entry);
    *fresh = true;
    error = file_open_read_in(*road.directory, road.base.c_str(), &road.input.handle, &is_link);
    return is_link ? Error(ERROR_BUSY) : error;     // a link put in its place since
}

void road_open(FileRoad& road, bool in_turn, DirectoryCache& cache, const GivenTempNames& given)
{
    guarded(road, [&] {
        std::string directory;
        split_file_name(road.name, &directory, &road.base);
        if (road.base.empty()) {
            // A name that ends as a directory's does: at best a directory.
            Directory named;
            Error error = directory_open(road.name, &named);
            if (error.ok()) {
                directory_close(named);
                error = Error(ERROR_IS_DIRECTORY);
            }
            return left_as_it_was(road, error);
        }
        // The shared name is this run's too, for an instant before each
        // rename in its directory: named as a file, it is opened in its
        // turn, as what is under it by then.
        if (may_be_temp_file_name(road.base.c_str()) && !in_turn)
            return wait_for_turn(road);
        bool fresh = false;
        if (Error error = open_directory(directory, cache, &road.directory, &fresh); error.failed())
            return left_as_it_was(road, error);
        // Where temporary files are made under the shared name, the files
        // go one at a time, each opened only in its turn: a file opened
        // before may be one that a file before it replaces, under another
        // spelling that the file system gives a number of its own (FAT
        // through FUSE), and letting it go stamps it.
        if (!in_turn && !goes_out_of_turn(*road.directory))
            return wait_for_turn(road);
        Error error = open_entry(road, &fresh);
        if (error.ok())
            error = file_status(road.input.handle, &road.original);
        if (error.failed())
            return left_as_it_was(road, error);
        if (!in_turn && !goes_out_of_turn(*road.directory))
            return wait_for_turn(road);     // led there by a link
        if (!road.original.is_regular) {
            int kind = road.original.is_directory ? ERROR_IS_DIRECTORY : ERROR_NOT_REGULAR_FILE;
            return left_as_it_was(road, Error(kind));
        }
        // A set-ID program with another name, where others may put names:
        // another user may have linked it here, and converted it would be
        // a new such program in their hands.
        if (road.original.links > 1 && (road.original.permissions & SET_ID_BITS) != 0
            && road.directory->others_may_replace_entries)
            return left_as_it_was(road, Error(EACCES));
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
        if (road.holds_temp_name) {
            if (Error held = hold_against_other_runs(road); held.failed())
                return left_as_it_was(road, held);
        }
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
            if (Error error = read_whole(in, road); error.failed())
                return left_as_it_was(road, error);
            road.stage = Stage::NothingToChange;
            return;
        }
        if (!make_temp(road, in_turn))
            return;
        FileHandle input = road.input.handle;
        Error error = file_copy_flags(input, road.temp.handle, *road.directory);
        if (error.ok())
            error = file_copy_start(input, road.temp.handle, unchanged, buffers.output(), buffers.output_size());
        if (error.failed())
            return left_as_it_was(road, error);
        OutputStream out = output_stream(road.temp.handle, buffers.output(), buffers.output_size());
        convert_stream(in, out, mode);
        error = read_whole(in, road);
        if (error.ok())
            error = output_flush(out);
        if (error.failed())
            return left_as_it_was(road, error);
        // A large file sets out for the disk at once, while the files
        // after it are converted: the flush that waits for it waits less.
        if (WRITE_OUT_STARTS_ON_REQUEST && road.original.size >= LARGE_FILE_SIZE)
            file_start_write_out(road.temp.handle);
        error = file_copy_access(input, road.temp.handle, road.original, road.temp.status);
        if (error.ok())
            error = file_set_times(road.temp.handle, road.original.modified);
        if (error.failed())
            return left_as_it_was(road, error);
        road.stage = Stage::Converted;
    });
}

void road_put_in_place(FileRoad& road)
{
    guarded(road, [&] {
        // The file's own entry is the shared name, held by this run: it is
        // checked before that entry goes for the new file's.
        if (road.holds_temp_name) {
            if (Error error = checked_target(road); error.failed())
                return left_as_it_was(road, error);
        }
        // A file made under the shared name has it already.
        if (!road.temp.named) {
            Error error = temp_file_name(road.temp, road.holds_temp_name ? &road.original : nullptr);
            if (error.failed())
                return left_for(road, error);
        }
        // Held against other runs from here to its rename, and not
        // written since it was read: a write now would otherwise be found
        // only once the file is exchanged, which is then undone. The
        // shared name's own keeping checks the rest.
        if (!road.holds_temp_name) {
            Error error = where_trusted(road, held_unchanged(road));
            if (error.number == ERROR_REPLACED)
                return wait_for_turn(road);
            if (error.failed())
                return left_as_it_was(road, error);
        }
        // Where an open file holds off its replacement, it is let go
        // first: it has just been seen to be as it was read, and is seen
        // by its status from here on.
        if (road.directory->open_file_holds_off_replacement) {
            if (Error closed = road.input.close(); closed.failed())
                return left_as_it_was(road, closed);
        }
        Error left;
        Error kept = temp_file_keep(road.temp, road.base.c_str(), road.original, road.input.handle, &left);
        kept = where_trusted(road, kept);
        if (kept.number == ERROR_REPLACED && left.ok())
            return wait_for_turn(road);
        if (kept.number == ERROR_REPLACED)
            kept = Error(ERROR_BUSY);
        if (left.failed()) {
            // The file it replaced stays under the shared name: reported,
            // and let go at once, so that nobody waits for it as for a
            // live run's.
            road.outcome.left_error = left;
            if (shared_name_of(road, &road.outcome.left_name).failed())
                road.outcome.left_name.clear();
            (void)road.input.close();
        }
        if (kept.failed())
            return left_as_it_was(road, kept);
        road.stage = Stage::InPlace;
    });
}

void road_leave_as_it_is(FileRoad& road)
{
    // Closed by whoever starts the record afresh, or ends it.
    // Unless another program wrote it in place meanwhile, with its access
    // time set to its modification time where that may be set. A change of
    // its status alone (another run set its times, or replaced it by a
    // file of its own) leaves it as one run after the other would.
    Error error = where_trusted(road, unchanged_since(road.input.handle, road.original));
    if (error.failed() && error.number != ERROR_REPLACED)
        return left_as_it_was(road, error);
    (void)file_set_access_time(road.input.handle, road.original.modified);
    road.stage = Stage::Unchanged;
}

// Whether a failure is one that other files in flight may cause, and that
// this file may not meet in its turn: open files or room on the disk that
// ran out while they held theirs.
bool others_may_cause(Error error)
{
#ifdef EDQUOT
    if (error.number == EDQUOT)
        return true;
#endif
    return error.number == EMFILE || error.number == ENFILE || error.number == ENOSPC;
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
        && road.outcome.left_error.ok())
        wait_for_turn(road);
}

bool road_waits_for_room(const FileRoad& road)
{
    return road.stage == Stage::WaitsForTurn && others_may_cause(road.outcome.error);
}

void road_flush(FileRoad& road)
{
    if (Error error = temp_file_flush(road.temp); error.failed())
        return left_as_it_was(road, error);
    road.stage = Stage::Flushed;
}

void road_settle(FileRoad& road, ConversionMode mode, Buffers& buffers, DirectoryCache& cache,
                 const GivenTempNames& given)
{
    HolderWait wait = start_wait(STILL_WAIT);
    for (;;) {
        if (road.stage == Stage::Flushed)
            road_put_in_place(road);
        else if (road.stage == Stage::NothingToChange)
            road_leave_as_it_is(road);
        if (road.stage != Stage::WaitsForTurn)
            return;
        // Its name came to hold another complete file meanwhile: carried
        // again from the bytes under it now, as if this run came after.
        if (!keep_waiting(wait, true))
            return left_as_it_was(road, Error(ERROR_BUSY));
        road_start(road, road.name);
        road_carry(road, mode, buffers, true, cache, given);
    }
}

bool road_report(const FileRoad& road)
{
    const Outcome& outcome = road.outcome;
    if (road.stage == Stage::LeftAsItWas) {
        if (outcome.naming == Naming::FileAndSharedName)
            report_file_error(road.name, outcome.shared_name.c_str(), outcome.error);
        else
            report_file_error(road.name, outcome.error);
    }
    if (outcome.left_error.failed())
        report_file_error(outcome.left_name.c_str(), outcome.left_error);
    return road.stage != Stage::LeftAsItWas && outcome.left_error.ok();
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
    if (error_stream_reopen(*road.directory, road.base.c_str(), road.temp.status).ok())
        error_stream_note(stream);
}

namespace {

// Reports the files of `touched` that lie in `directory`, or anywhere on
// its file system (`whole`), as `error` left their renames.
void report_unlasting(const Touched& touched, const Directory& directory, bool whole, Error error)
{
    for (const TouchedFile& file : touched.files)
        if (file.directory == &directory || (whole && file.directory->device == directory.device))
            report_file_error(file.name, error);
}

} // namespace

bool touch(Touched& touched, const FileRoad& road, std::size_t most)
{
    if (road.stage != Stage::InPlace)
        return true;
    bool made = true;
    const Directory* directory = nullptr;
    for (const auto& held : touched.directories)
        if (held == road.directory || held->path == road.directory->path)
            directory = held.get();
    if (directory == nullptr && touched.directories.size() >= most)
        made = make_lasting(touched, false);
    Error added = unless_out_of_memory([&] {
        if (directory == nullptr) {
            touched.directories.push_back(road.directory);
            directory = road.directory.get();
        }
        touched.files.push_back({directory, road.name});
        return Error();
    });
    if (added.ok())
        return made;
    // Written out at once where it cannot wait, with all before it.
    made = make_lasting(touched, false) && made;
    Error error = directory_flush(*road.directory, false);
    if (error.failed())
        report_file_error(road.name, error);
    return error.ok() && made;
}

bool make_lasting(Touched& touched, bool whole)
{
    bool all = true;
    const auto& directories = touched.directories;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const Directory& directory = *directories[i];
        // A file system flushed whole once for all its directories.
        bool once = whole && directory.flushes_by_batch;
        bool done = false;
        for (std::size_t j = 0; once && j < i && !done; ++j)
            done = directories[j]->flushes_by_batch && directories[j]->device == directory.device;
        if (done)
            continue;
        Error error = directory_flush(directory, whole);
        if (error.failed())
            report_unlasting(touched, directory, once, error);
        all &= error.ok();
    }
    touched.directories.clear();
    touched.files.clear();
    return all;
}

void forget_flushed(Touched& touched, const std::vector<std::uint64_t>& devices)
{
    auto flushed = [&](const Directory& directory) {
        return std::find(devices.begin(), devices.end(), directory.device) != devices.end();
    };
    auto& files = touched.files;
    files.erase(std::remove_if(files.begin(), files.end(), [&](const TouchedFile& file) {
        return flushed(*file.directory);
    }), files.end());
    auto& directories = touched.directories;
    directories.erase(std::remove_if(directories.begin(), directories.end(), [&](const auto& directory) {
        return flushed(*directory);
    }), directories.end());
}

Error find_given_temp_names(char* const* names, std::size_t count, GivenTempNames* given)
{
    return unless_out_of_memory([&] {
        std::string path;
        std::string base;
        for (std::size_t i = 0; i < count; ++i) {
            split_file_name(names[i], &path, &base);
            if (!may_be_temp_file_name(base.c_str()))
                continue;
            std::shared_ptr<Directory> directory = new_directory();
            if (directory_open(path, directory.get()).failed())
                continue;       // its file is reported in its turn
            // Only a regular file: nothing else is ever removed as a
            // leftover.
            FileStatus entry;
            if (is_temp_file_name(*directory, base.c_str())
                && file_entry_status(*directory, TEMP_FILE_NAME, &entry).ok() && entry.is_regular && !entry.is_link
                && !is_given(*given, *directory))
                given->push_back({directory->device, directory->inode});
        }
        return Error();
    });
}

bool convert_file(const char* name, ConversionMode mode)
{
    Buffers buffers;
    if (!make_buffers(INPUT_BUFFER_SIZE, &buffers)) {
        report_file_error(name, Error(ENOMEM));
        return false;
    }
    FileRoad road;
    DirectoryCache cache;
    road_start(road, name);
    GivenTempNames given;
    road_carry(road, mode, buffers, true, cache, given);
    road_settle(road, mode, buffers, cache, given);
    bool converted = road_report(road);
    Touched touched;
    touch(touched, road);
    return make_lasting(touched, false) && converted;
}
