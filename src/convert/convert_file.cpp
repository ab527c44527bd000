// The road of one file.
//
// The file is streamed through the engine into a temporary file made in
// its own directory, relative to that directory held open. The temporary
// file takes the file's place in one rename, and only once every byte is
// written, it has the file's access, attributes and times, and all of it
// is on the disk. A crash at any moment leaves the file with its old
// bytes or its new ones, and its own access. Until then the file is only
// read: every failure leaves it as it was, and the temporary file goes.
//
// A file that another program writes while it is read is left as that
// program made it. One whose name comes to hold another complete file is
// read again from that. A symbolic link stays a link: the file it leads to
// is replaced, in its own directory.
#include "file_road.h"

#include "platform/error.h"
#include "platform/file_access.h"
#include "platform/path.h"
#include "platform/report.h"
#include "platform/waiting.h"

#include <cerrno>
#include <memory>

namespace {

// ---- Leaving the road.

// The shared name of the road's directory, as a report gives it.
Error shared_name_of(const FileRoad& road, std::string* name)
{
    return unless_out_of_memory([&] {
        *name = join_file_name(road.directory->path, TEMP_FILE_NAME);
        return Error();
    });
}

// The file stays as it was, for `error`: the temporary file goes, and the
// report gives the file's name with it, and the shared name where that is
// the cause (`naming`).
void left_as_it_was(FileRoad& road, Error error, Naming naming = Naming::File)
{
    Outcome& outcome = road.outcome;
    if (naming == Naming::FileAndSharedName) {
        if (Error named = shared_name_of(road, &outcome.shared_name); named.failed())
            error = named;
        else
            outcome.naming = naming;
    }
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

// How a failure of the shared name is reported: under that name too
// where it is the cause. It may hold what is no run's temporary file, a
// run may hold it too long, a leftover may not be opened.
Naming naming_of(Error error)
{
    int e = error.number;
    bool cause = e == ERROR_EXISTS || e == ERROR_BUSY || e == EACCES || e == EPERM;
    return cause ? Naming::FileAndSharedName : Naming::File;
}

// The road goes no further before its turn, for `why`: what it holds goes,
// and it is carried again, from its start, once every file before it is
// settled.
void wait_for_turn(FileRoad& road, Turn why)
{
    (void)road.input.close();
    if (road.temp.handle != INVALID_FILE_HANDLE)
        (void)temp_file_discard(road.temp);
    road.turn = why;
    road.stage = Stage::WaitsForTurn;
}

// ---- What the road asks of its file and directory.

// Whether the open file is still as it was read (`original`). ERROR_BUSY
// where it was written in place; ERROR_REPLACED where only its status
// changed: another run replaced it (its last name went), set its times,
// or its access changed.
Error unchanged_since(FileHandle file, const FileStatus& original)
{
    FileStatus now;
    if (Error error = file_status(file, &now); error.failed())
        return error;
    if (unchanged_file(original, now))
        return Error();
    return Error(written_in_place(original, now) ? ERROR_BUSY : ERROR_REPLACED);
}

// ERROR_REPLACED stands only where nobody else may rename the entries of
// the file's directory: there another file can have come under its name
// only by this user's or root's hand. Elsewhere it may be another user's
// doing, and is reported busy, as any change is.
Error where_trusted(const FileRoad& road, Error error)
{
    bool others = road.directory->others_may_replace_entries;
    return error.number == ERROR_REPLACED && others ? Error(ERROR_BUSY) : error;
}

// Whether the files of `directory` may be opened and converted ahead of
// their turn: where temporary files are made without a name, and an open
// file does not hold off its replacement.
bool goes_ahead(const Directory& directory)
{
    return directory.facts.makes_unnamed_files && !OPEN_FILE_HOLDS_OFF_REPLACEMENT;
}

// Whether the file is also the one under the shared name of its
// directory, by another link. The road may hold it only in its turn:
// while this run holds the name, no file before it could take it.
bool is_temp_file(const FileRoad& road)
{
    FileStatus temp;
    return road.original.links > 1 && file_entry_status(*road.directory, TEMP_FILE_NAME, &temp).ok()
        && same_file(temp, road.original);
}

// Whether other files in flight may cause the failure, which this file
// may not meet in its turn: open files or room on the disk ran out while
// they held theirs.
bool others_may_cause(Error error)
{
#ifdef EDQUOT
    if (error.number == EDQUOT)
        return true;
#endif
    return error.number == EMFILE || error.number == ENFILE || error.number == ENOSPC;
}

} // namespace

Turn needs_turn(const FileRoad& road)
{
    if (road.stage == Stage::LeftAsItWas) {
        const Outcome& outcome = road.outcome;
        return others_may_cause(outcome.error) && outcome.left_error.ok() ? Turn::Room : Turn::None;
    }
    // The shared name is this run's too, for an instant before each rename
    // in its directory: named as a file, it is opened as what is under it
    // in its turn.
    if (!road.directory)
        return may_be_temp_file_name(road.base.c_str()) ? Turn::SharedName : Turn::None;
    // Where temporary files are made under the shared name, the files go
    // one at a time, each opened only in its turn. A file opened before
    // may be one that a file before it replaces, under another spelling
    // with a number of its own (FAT through FUSE); letting it go stamps
    // its time.
    if (!goes_ahead(*road.directory))
        return Turn::NamedTemporaries;
    return road.is_temp_name || road.holds_temp_name ? Turn::SharedName : Turn::None;
}

namespace {

// ---- The steps up to Converted: each assumes those before it went on.

// The name split into its directory and entry. A name that ends as a
// directory's does is at best a directory.
void look_at_name(FileRoad& road, Carry&)
{
    std::string directory;
    split_file_name(road.name, &directory, &road.base);
    if (!road.base.empty())
        return;
    Directory named;
    Error error = directory_open(road.name, &named);
    if (error.ok()) {
        directory_close(named);
        error = Error(ERROR_IS_DIRECTORY);
    }
    left_as_it_was(road, error);
}

// The file's directory, or the one of the file before where that is the
// same path.
void open_its_directory(FileRoad& road, Carry& carry)
{
    std::string path;
    std::string base;
    split_file_name(road.name, &path, &base);
    DirectoryCache& cache = carry.cache;
    if (cache && cache->path == path) {
        road.directory = cache;
        return;
    }
    std::shared_ptr<Directory> opened = new_directory();
    if (Error error = directory_open(path, opened.get()); error.failed())
        return left_as_it_was(road, error);
    road.fresh_directory = true;
    road.directory = opened;
    cache = std::move(opened);
}

// Opens the entry of the file in its directory. A symbolic link is
// followed to the entry it leads to, in that entry's own directory, held
// from here on: the entry that is read is the one that is replaced.
Error open_entry(FileRoad& road)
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
    road.fresh_directory = true;
    error = file_open_read_in(*road.directory, road.base.c_str(), &road.input.handle, &is_link);
    return is_link ? Error(ERROR_BUSY) : error;     // a link put in its place since
}

// The file opened, a regular one, and its status.
void open_its_entry(FileRoad& road, Carry&)
{
    Error error = open_entry(road);
    if (error.ok())
        error = file_status(road.input.handle, &road.original);
    if (error.failed())
        return left_as_it_was(road, error);
    if (!road.original.is_regular) {
        int kind = road.original.is_directory ? ERROR_IS_DIRECTORY : ERROR_NOT_REGULAR_FILE;
        return left_as_it_was(road, Error(kind));
    }
    // A set-ID program with another name, where others may put names:
    // another user may have linked it here, and converted it would be a
    // new such program in their hands.
    if (road.original.links > 1 && (road.original.permissions & SET_ID_BITS) != 0
        && road.directory->others_may_replace_entries)
        return left_as_it_was(road, Error(EACCES));
    road.is_temp_name = is_temp_file_name(*road.directory, road.base.c_str());
}

// The file under the shared name of its directory is never converted
// (file_road.h), whether named or reached through a link. It is left as
// it was: busy where a live run holds it as its temporary file.
void refuse_shared_name(FileRoad& road, Carry&)
{
    if (road.is_temp_name)
        left_as_it_was(road, Error(file_is_locked(road.input.handle) ? ERROR_BUSY : ERROR_EXISTS));
}

// What the file has to do with its directory's shared name. A directory
// opened anew has a leftover of a killed run removed, whatever its files
// need; unless the file is that one, or the run was given it as a file.
void note_shared_name(FileRoad& road, Carry& carry)
{
    road.temp_name_given = is_given(carry.given, *road.directory);
    road.holds_temp_name = is_temp_file(road);
    if (road.fresh_directory && !road.holds_temp_name && !road.temp_name_given)
        temp_file_reclaim(*road.directory);
}

// Holds the open file against other runs until it is closed: where an
// open file is not replaced, its open does that already (and its sharing
// keeps writers out); else its lock.
Error hold_against_other_runs(const FileRoad& road)
{
    return OPEN_FILE_HOLDS_OFF_REPLACEMENT ? Error() : file_try_lock(road.input.handle);
}

// A file that is its directory's shared name too is held from here on.
void hold_shared_name(FileRoad& road, Carry&)
{
    if (road.holds_temp_name) {
        if (Error held = hold_against_other_runs(road); held.failed())
            return left_as_it_was(road, held);
    }
    road.stage = Stage::Opened;
}

// Reads `in` up to the first byte that `mode` changes. True where there
// is one: the stream is at the start of the buffer that holds it, and
// `*unchanged` counts the bytes before it. False at the end of the input,
// or at a failed read, with no change found.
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

void read_to_change(FileRoad& road, Carry& carry)
{
    if (!fit_buffers(carry.buffers, road.original.size))
        return left_as_it_was(road, Error(ENOMEM));
    road.in = input_stream(road.input.handle, carry.buffers.input(), carry.buffers.input_size);
    road.in.size = road.original.size;
    if (find_change(road.in, carry.mode, &road.unchanged)) {
        road.stage = Stage::Read;
        return;
    }
    if (Error error = read_whole(road.in, road); error.failed())
        return left_as_it_was(road, error);
    road.stage = Stage::NothingToChange;
}

// The temporary file beside the file, without a name where the file
// system allows. None for a file whose directory's shared name is a file
// the run was given.
void make_unnamed_temp(FileRoad& road, Carry&)
{
    if (road.temp_name_given)
        return left_as_it_was(road, Error(ERROR_EXISTS), Naming::FileAndSharedName);
    Directory& directory = *road.directory;
    if (!directory.facts.makes_unnamed_files)
        return;
    Error error = temp_file_create(directory, &road.temp);
    // Unless its file system refused a file without a name after all: it
    // makes none from now on, and this file, and every one after it there,
    // is made under the shared name, in its turn.
    if (error.failed() && directory.facts.makes_unnamed_files)
        left_as_it_was(road, error);
}

// Else under the shared name, which is taken only in turn.
void make_named_temp(FileRoad& road, Carry&)
{
    if (road.temp.handle != INVALID_FILE_HANDLE)
        return;
    if (Error error = temp_file_create(*road.directory, &road.temp); error.failed())
        left_as_it_was(road, error, naming_of(error));
}

// The converted bytes, the file's flags, access and times, in the
// temporary file.
void write_temp(FileRoad& road, Carry& carry)
{
    Buffers& buffers = carry.buffers;
    FileHandle input = road.input.handle;
    Error error = file_copy_flags(input, road.temp.handle, *road.directory);
    if (error.ok())
        error = file_copy_start(input, road.temp.handle, road.unchanged, buffers.output(), buffers.output_size());
    if (error.failed())
        return left_as_it_was(road, error);
    OutputStream out = output_stream(road.temp.handle, buffers.output(), buffers.output_size());
    convert_stream(road.in, out, carry.mode);
    error = read_whole(road.in, road);
    if (error.ok())
        error = output_flush(out);
    if (error.failed())
        return left_as_it_was(road, error);
    // A large file sets out for the disk at once, while the files after
    // it are converted: the flush that waits for it waits less.
    if (WRITE_OUT_STARTS_ON_REQUEST && road.original.size >= LARGE_FILE_SIZE)
        file_start_write_out(road.temp.handle);
    error = file_copy_access(input, road.temp.handle, road.original, road.temp.status);
    if (error.ok())
        error = file_set_times(road.temp.handle, road.original.modified);
    if (error.failed())
        return left_as_it_was(road, error);
    road.stage = Stage::Converted;
}

// Flushed here where the file system flushes no batch.
void flush_unless_batched(FileRoad& road, Carry&)
{
    if (!road.directory->facts.flushes_by_batch)
        road_flush(road);
}

using Step = void (*)(FileRoad&, Carry&);

constexpr Step STEPS[] = {
    look_at_name, open_its_directory, open_its_entry, refuse_shared_name, note_shared_name, hold_shared_name,
    read_to_change, make_unnamed_temp, make_named_temp, write_temp, flush_unless_batched,
};

// Whether the road is still on its way to Flushed.
bool on_its_way(const FileRoad& road)
{
    Stage s = road.stage;
    return s == Stage::Named || s == Stage::Opened || s == Stage::Read || s == Stage::Converted;
}

// Takes the steps in order, as far as the road goes; `ahead` of the
// file's turn, only as far as needs_turn() lets it. Memory that runs out
// on the way leaves the file as it was.
void take_steps(FileRoad& road, Carry& carry, bool ahead)
{
    for (Step step : STEPS) {
        Error error = unless_out_of_memory([&] {
            step(road, carry);
            return Error();
        });
        if (error.failed())
            left_as_it_was(road, error);
        if (Turn turn = ahead ? needs_turn(road) : Turn::None; turn != Turn::None)
            return wait_for_turn(road, turn);
        if (!on_its_way(road))
            return;
    }
}

// ---- The step to InPlace.

// Holds the file against other runs from here to its rename, and checks
// that it is the one read, unchanged (unchanged_since). Another program
// may have written it while it was read. Another run may have put its own
// conversion there, or hold the lock for the instant before it does,
// which is waited for. Such a run holds the file it replaced until its
// rename is on the disk, so the file's name is asked too.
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

// The file's temporary file in its place.
void keep_temp(FileRoad& road)
{
    Error left;
    Error kept = temp_file_keep(road.temp, road.base.c_str(), road.original, road.input.handle, &left);
    kept = where_trusted(road, kept);
    if (kept.number == ERROR_REPLACED && left.ok())
        return wait_for_turn(road, Turn::Replaced);
    if (kept.number == ERROR_REPLACED)
        kept = Error(ERROR_BUSY);
    if (left.failed()) {
        // The file it replaced stays under the shared name: reported, and
        // let go at once, so that nobody waits for it as for a live run's.
        road.outcome.left_error = left;
        if (shared_name_of(road, &road.outcome.left_name).failed())
            road.outcome.left_name.clear();
        (void)road.input.close();
    }
    if (kept.failed())
        return left_as_it_was(road, kept);
    road.stage = Stage::InPlace;
}

void put_in_place(FileRoad& road)
{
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
            return left_as_it_was(road, error, naming_of(error));
    }
    // Held against other runs from here to its rename, and not written
    // since it was read. A write now would otherwise be found only once
    // the file is exchanged, which is then undone.
    if (!road.holds_temp_name) {
        Error error = where_trusted(road, held_unchanged(road));
        if (error.number == ERROR_REPLACED)
            return wait_for_turn(road, Turn::Replaced);
        if (error.failed())
            return left_as_it_was(road, error);
    }
    // Where an open file holds off its replacement, it is let go first. It
    // has just been seen as it was read; its status tells the rest.
    if (OPEN_FILE_HOLDS_OFF_REPLACEMENT) {
        if (Error closed = road.input.close(); closed.failed())
            return left_as_it_was(road, closed);
    }
    keep_temp(road);
}

// A file with nothing to change stays so, unless another program wrote
// it in place meanwhile, with its access time set to its modification
// time where that may be set. A change of its status alone (another run
// set its times, or replaced it by a file of its own) leaves it as one
// run after the other would. Closed by whoever starts the record afresh.
void leave_as_it_is(FileRoad& road)
{
    Error error = where_trusted(road, unchanged_since(road.input.handle, road.original));
    if (error.failed() && error.number != ERROR_REPLACED)
        return left_as_it_was(road, error);
    (void)file_set_access_time(road.input.handle, road.original.modified);
    road.stage = Stage::Unchanged;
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
    road.turn = Turn::None;
    road.original = FileStatus();
    road.fresh_directory = false;
    road.base.clear();
    road.is_temp_name = false;
    road.holds_temp_name = false;
    road.temp_name_given = false;
    road.unchanged = 0;
    road.outcome = Outcome();
}

void road_carry_ahead(FileRoad& road, Carry& carry)
{
    take_steps(road, carry, true);
}

void road_carry(FileRoad& road, Carry& carry)
{
    take_steps(road, carry, false);
    if (road.stage == Stage::Converted)
        road_flush(road);
}

void road_flush(FileRoad& road)
{
    if (Error error = temp_file_flush(road.temp); error.failed())
        return left_as_it_was(road, error);
    road.stage = Stage::Flushed;
}

void road_settle(FileRoad& road, Carry& carry)
{
    HolderWait wait = start_wait(STILL_WAIT);
    for (;;) {
        Error error = unless_out_of_memory([&] {
            if (road.stage == Stage::Flushed)
                put_in_place(road);
            else if (road.stage == Stage::NothingToChange)
                leave_as_it_is(road);
            return Error();
        });
        if (error.failed())
            left_as_it_was(road, error);
        if (road.stage != Stage::WaitsForTurn)
            return;
        // Its name came to hold another complete file meanwhile: carried
        // again from the bytes under it now, as if this run came after.
        if (!keep_waiting(wait, true))
            return left_as_it_was(road, Error(ERROR_BUSY));
        road_start(road, road.name);
        road_carry(road, carry);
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
