// The run over many files: a pipeline.
//
// The files go in batches, in the order named. Workers carry each file
// ahead of its turn: open, convert into a temporary file beside it, give
// that the file's access. The worker that carries the last file of a
// batch writes the batch out with one flush of each file system; where
// the file system allows none, each worker flushed its own files. So the
// flush of a batch runs beside the renames of the one before. This
// thread, the only one that reports, then puts each file in place in the
// order named, and reports it.
//
// The files a batch replaced stay open until their renames are on the
// disk too: with a flush of each directory they lie in, once the next
// batch is flushed, or with the run's last flush. Their last close frees
// their blocks, so it is kept off this thread's way: the workers let them
// go as they take the records for later files.
//
// A file that read what a file before it replaced since is carried again
// in its turn: one named twice, or by another link or path. So is one
// that waits for its turn (file_road.h says why). Where the disk runs
// short of room, the pipeline drains and the rest go one at a time.
//
// The threads hand work to each other only through counts (sequence.h):
// the batches whose records the workers may take, the files of each batch
// carried, and the batches flushed. A record is its worker's from its
// taking to its count; then, with the rest of its batch, the worker's that
// counts the last of them, until the batch is flushed; then this thread's
// until the batch's records are handed back.
#include "file_road.h"
#include "file_runs.h"
#include "run.h"
#include "sequence.h"

#include "platform/error.h"
#include "platform/report.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

// ---- How many threads and files in flight: the run's whole thread policy.

// A small file's time goes to the file system's work on its inode and
// names, under locks the threads share: a few workers keep it busy, more
// only contend. A large file's goes to its conversion, a core's work.
// Fewer files get fewer workers, so that runs at once start no more
// threads than the work needs.
constexpr std::size_t MOST_WORKERS = 6;
constexpr std::size_t FILES_PER_WORKER = 8;
// Files written out to the disk at once.
constexpr std::size_t BATCH_FILES = 256;
// Batches in flight: one being put in place while the next are carried.
constexpr std::size_t BATCHES_IN_FLIGHT = 3;
// Open files a file in flight may hold: its input, its temporary file and
// its directory; and a few for the rest of the run.
constexpr std::size_t HANDLES_PER_FILE = 3;
constexpr std::size_t HANDLES_SPARE = 16;
// Fewer files than this to a batch, and files go one at a time.
constexpr std::size_t FEWEST_IN_BATCH = 4;
// The input buffer of each worker: with the output's, a worker's memory.
constexpr std::size_t WORKER_INPUT_BUFFER_SIZE = 64 * 1024;

struct Shape {
    std::size_t workers = 0;    // 0: one file at a time, in this thread
    std::size_t batch = 0;      // files to a batch
};

Shape pipeline_shape(std::size_t files)
{
    if (files < 2)
        return {};
    // Where an open file is not replaced, a file named twice would hold
    // up its own replacement; and every temporary file takes the shared
    // name there anyway.
    if (OPEN_FILE_HOLDS_OFF_REPLACEMENT)
        return {};
    std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    std::size_t workers = std::min({MOST_WORKERS, cores, (files + FILES_PER_WORKER - 1) / FILES_PER_WORKER});
    std::size_t batch = std::min(BATCH_FILES, files);
    std::size_t room = file_handle_limit_raise(HANDLES_SPARE + batch * BATCHES_IN_FLIGHT * HANDLES_PER_FILE);
    room = room > HANDLES_SPARE ? room - HANDLES_SPARE : 0;
    batch = std::min(batch, room / (BATCHES_IN_FLIGHT * HANDLES_PER_FILE));
    if (batch < std::min(FEWEST_IN_BATCH, files))
        return {};
    return {std::max<std::size_t>(1, workers), batch};
}

// ---- The pipeline.

// The records of one batch in flight, which serve every third batch.
struct Entry {
    std::unique_ptr<FileRoad[]> roads;
    Sequence carried;       // files carried through it, over all its batches
    Sequence flushed;       // its batches flushed
    std::vector<std::uint64_t> devices;     // the file systems its batch flushed whole
};

struct Pipeline {
    char* const* names = nullptr;
    std::size_t count = 0;
    ConversionMode mode = ConversionMode::DosToUnix;
    std::size_t batch = 0;
    std::size_t batches = 0;
    const GivenTempNames* given = nullptr;
    std::unique_ptr<Entry[]> entries;   // BATCHES_IN_FLIGHT of them
    std::atomic<std::size_t> next_file{0};  // the next file a worker takes
    // Set once the disk has run short of room: the workers carry no more.
    std::atomic<bool> draining{false};
    Sequence released;      // batches [0, value) may be carried
    std::size_t workers = 0;    // started: read after the last release

    Entry& entry_of(std::size_t batch_index) { return entries[batch_index % BATCHES_IN_FLIGHT]; }
    FileRoad& road_of(std::size_t file) { return entry_of(file / batch).roads[file % batch]; }
    std::size_t files_in(std::size_t k) const { return std::min(batch, count - k * batch); }
    // The count of `carried` of batch `k`'s entry once its files are all
    // carried: the full batches before it in that entry, and its own.
    std::size_t carried_goal(std::size_t k) const { return k / BATCHES_IN_FLIGHT * batch + files_in(k); }
    // The count of `flushed` of batch `k`'s entry once it is flushed.
    std::size_t flushed_goal(std::size_t k) const { return k / BATCHES_IN_FLIGHT + 1; }
    // The count of `released` once every batch is put in place and on the
    // disk: the records may all be let go.
    std::size_t all_released() const { return batches + BATCHES_IN_FLIGHT; }
};

// Writes out the converted files of `roads[0, n)` with one flush of each
// file system, which go into `flushed`. Where that fails, each file is
// flushed alone, so that the one that fails is the one reported.
void flush_batch(FileRoad* roads, std::size_t n, std::vector<std::uint64_t>& flushed)
{
    for (std::size_t i = 0; i < n; ++i) {
        FileRoad& road = roads[i];
        if (road.stage != Stage::Converted)
            continue;
        std::uint64_t device = road.directory->device;
        bool whole = std::find(flushed.begin(), flushed.end(), device) == flushed.end()
            && file_system_flush(road.temp.handle).ok();
        for (std::size_t j = i; j < n; ++j) {
            FileRoad& other = roads[j];
            if (other.stage != Stage::Converted || other.directory->device != device)
                continue;
            if (whole)
                other.stage = Stage::Flushed;
            else
                road_flush(other);
        }
        if (whole)
            flushed.push_back(device);
    }
}

// A worker: takes the files in the order named, each once its batch's
// records are free, and carries it ahead of its turn; the one that
// carries the last of a batch flushes it. At the end it lets go of its
// share of the records.
void work(Pipeline& p, std::size_t self, Buffers& buffers)
{
    DirectoryCache cache;
    Carry carry{p.mode, buffers, cache, *p.given};
    for (;;) {
        std::size_t file = p.next_file.fetch_add(1);
        if (file >= p.count)
            break;
        std::size_t k = file / p.batch;
        wait_until(p.released, k + 1);
        Entry& entry = p.entry_of(k);
        FileRoad& road = p.road_of(file);
        // What the record held before is on the disk by now, and goes.
        road_start(road, p.names[file]);
        if (!p.draining.load())
            road_carry_ahead(road, carry);
        if (advance_by_one(entry.carried) == p.carried_goal(k)) {
            entry.devices.clear();
            flush_batch(entry.roads.get(), p.files_in(k), entry.devices);
            advance_to(entry.flushed, p.flushed_goal(k));
        }
    }
    cache.reset();
    wait_until(p.released, p.all_released());
    std::size_t records = BATCHES_IN_FLIGHT * p.batch;
    for (std::size_t i = self; i < records; i += p.workers)
        road_release(p.entries[i / p.batch].roads[i % p.batch]);
}

// What this thread keeps, made before any worker starts, with room for
// every file: nothing it does on the way allocates.
struct Ledger {
    // The status of every file put in place, or whose access time was
    // set; for each batch, how many there were before any of its files
    // was taken.
    std::vector<FileStatus> replaced;
    std::vector<std::size_t> marks;
    Touched before;     // where the batch before put files in place
    Touched now;
    ErrorStream stream;
};

// ENOMEM where memory runs short.
Error make_ledger(const Pipeline& p, Ledger* ledger)
{
    return unless_out_of_memory([&] {
        ledger->marks.assign(p.batches, 0);
        ledger->replaced.reserve(p.count);
        for (Touched* touched : {&ledger->before, &ledger->now}) {
            touched->directories.reserve(p.batch);
            touched->files.reserve(p.batch);
        }
        return Error();
    });
}

// Whether `road` read a file in `replaced` since `mark`: what it read is
// no longer under its name.
bool read_what_was_replaced(const std::vector<FileStatus>& replaced, std::size_t mark, const FileRoad& road)
{
    if (road.original.inode == 0)
        return false;       // nothing opened
    for (std::size_t n = mark; n < replaced.size(); ++n)
        if (same_file(replaced[n], road.original))
            return true;
    return false;
}

// Whether the road is carried again in its turn: it waits for it, or was
// never carried, or read what a file before it replaced. So is the error
// stream's file, read with the reports before it.
bool carried_again(const FileRoad& road, const Ledger& ledger, std::size_t k)
{
    return road.stage == Stage::WaitsForTurn || road.stage == Stage::Named
        || read_what_was_replaced(ledger.replaced, ledger.marks[k], road) || road_is_error_stream(road, ledger.stream);
}

// The disk ran short of room at `file` of batch `k`: the workers carry no
// more, and every file carried after it lets go of what it holds.
void drain(Pipeline& p, std::size_t k, std::size_t file)
{
    p.draining.store(true);
    std::size_t released = std::min(p.batches, k + BATCHES_IN_FLIGHT);
    for (std::size_t j = k + 1; j < released; ++j)
        wait_until(p.entry_of(j).flushed, p.flushed_goal(j));
    for (std::size_t f = file + 1; f < std::min(p.count, released * p.batch); ++f) {
        FileRoad& road = p.road_of(f);
        road_start(road, road.name);
    }
}

// Settles the files of batch `k` in the order named, and reports them.
// The index of the file where the disk ran short of room; else the
// batch's end.
std::size_t settle_batch(Pipeline& p, std::size_t k, Carry& carry, Ledger& ledger, bool& all)
{
    std::size_t n = p.files_in(k);
    FileRoad* roads = p.entry_of(k).roads.get();
    for (std::size_t i = 0; i < n; ++i) {
        FileRoad& road = roads[i];
        if (road.stage == Stage::WaitsForTurn && road.turn == Turn::Room)
            return i;
        if (carried_again(road, ledger, k)) {
            road_start(road, road.name);
            road_carry(road, carry);
        }
        road_settle(road, carry);
        error_stream_follow(ledger.stream, road);
        // Let go now where a later file may reach it, and its lock, by
        // another name, or may hold the shared name that it is.
        if (road.stage == Stage::InPlace && (road.original.links > 1 || road.holds_temp_name))
            (void)road.input.close();
        all &= road_report(road);
        all &= touch(ledger.now, road);
        // A file left as it is had its access time set: a later file's
        // read of it is old too.
        if (road.stage == Stage::InPlace || road.stage == Stage::Unchanged)
            ledger.replaced.push_back(road.original);
    }
    return n;
}

// Puts the files of each batch in place in the order named, and reports
// them; hands each batch's records back once its renames are on the disk.
// `*rest`: where the disk ran short of room, the first file left to go
// one at a time.
bool put_in_order(Pipeline& p, Carry& carry, Ledger& ledger, std::size_t* rest)
{
    bool all = true;
    error_stream_note(ledger.stream);
    for (std::size_t k = 0; k < p.batches; ++k) {
        Entry& entry = p.entry_of(k);
        wait_until(entry.flushed, p.flushed_goal(k));
        if (k > 0) {
            // The renames of the batch before, which this flush may have
            // run beside, written out directory by directory: its records
            // go back.
            all &= make_lasting(ledger.before, false);
            std::size_t next = k - 1 + BATCHES_IN_FLIGHT;
            if (next < p.batches)
                ledger.marks[next] = ledger.replaced.size();
            advance_to(p.released, next + 1);
        }
        std::size_t settled = settle_batch(p, k, carry, ledger, all);
        if (settled < p.files_in(k)) {
            drain(p, k, k * p.batch + settled);
            all &= make_lasting(ledger.before, false);
            all &= make_lasting(ledger.now, true);
            for (std::size_t j = 0; j < settled; ++j)
                road_release(entry.roads[j]);
            *rest = k * p.batch + settled;
            return all;
        }
        std::swap(ledger.before, ledger.now);
        ledger.now.directories.clear();
        ledger.now.files.clear();
    }
    carry.cache.reset();
    all &= make_lasting(ledger.before, true);
    return all;
}

// Starts as many workers as memory and threads allow.
void start_workers(Pipeline& p, std::size_t wanted, std::vector<std::unique_ptr<Buffers>>& buffers,
                   std::vector<std::thread>& workers)
{
    try {
        p.entries.reset(new Entry[BATCHES_IN_FLIGHT]);
        for (std::size_t e = 0; e < BATCHES_IN_FLIGHT; ++e) {
            p.entries[e].roads.reset(new FileRoad[p.batch]);
            p.entries[e].devices.reserve(p.batch);
        }
        buffers.reserve(wanted);
        workers.reserve(wanted);
        advance_to(p.released, std::min(p.batches, BATCHES_IN_FLIGHT));
        for (std::size_t i = 0; i < wanted; ++i) {
            buffers.emplace_back(new (std::nothrow) Buffers);
            if (!buffers.back() || !make_buffers(WORKER_INPUT_BUFFER_SIZE, buffers.back().get()))
                break;
            workers.emplace_back(work, std::ref(p), i, std::ref(*buffers.back()));
        }
    } catch (const std::exception&) {
        // As many as were started.
    }
    p.workers = workers.size();
}

} // namespace

bool convert_files(char* const* names, int count, ConversionMode mode)
{
    std::size_t files = count > 0 ? static_cast<std::size_t>(count) : 0;
    GivenTempNames given;
    if (find_given_temp_names(names, files, &given).failed())
        return out_of_memory(names, files);
    Shape shape = pipeline_shape(files);
    if (shape.workers == 0)
        return convert_alone(names, files, mode, given);
    Pipeline p;
    p.names = names;
    p.count = files;
    p.mode = mode;
    p.given = &given;
    p.batch = shape.batch;
    p.batches = (p.count + p.batch - 1) / p.batch;
    // This thread has buffers of its own, for a file it carries in turn.
    Buffers putter_buffers;
    Ledger ledger;
    if (!make_buffers(WORKER_INPUT_BUFFER_SIZE, &putter_buffers) || make_ledger(p, &ledger).failed())
        return convert_alone(names, files, mode, given);
    std::vector<std::unique_ptr<Buffers>> buffers;
    std::vector<std::thread> workers;
    start_workers(p, shape.workers, buffers, workers);
    if (workers.empty())
        return convert_alone(names, files, mode, given);
    DirectoryCache cache;
    Carry carry{mode, putter_buffers, cache, given};
    std::size_t rest = p.count;
    bool all = put_in_order(p, carry, ledger, &rest);
    advance_to(p.released, p.all_released());
    for (std::thread& worker : workers)
        worker.join();
    // Short of room, the rest go one at a time, as one run per name would.
    if (rest < p.count)
        all &= convert_one_by_one(names + rest, p.count - rest, carry);
    return all;
}
