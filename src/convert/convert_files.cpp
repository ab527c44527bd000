// The run over many files: a pipeline.
//
// A fixed pool of workers takes the files in the order they were named.
// Each worker opens its file, converts it into a temporary file beside it,
// gives that the file's access and writes it out to the disk: every step
// that touches that file alone. This thread, the only one that reports,
// then puts each file in place in the order named (its check, its lock,
// its link and its rename) and gives its report, as if the files went one
// at a time.
//
// Files that meet: a file that read what a file before it has replaced
// since (one named twice, or by another link or path) is taken again, from
// the start, once that one is in place, as it would have been one file at
// a time; a temporary file named as a file, which the run then holds, and
// a temporary file that must be made under the shared name of its
// directory wait until every file before them is settled.
#include "file_road.h"

#include "platform/error.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// ---- How many threads and files in flight: the run's whole thread policy.

// The time of a small file goes to the disk's flush, which many files
// share: a worker for each core, and on a machine of few cores still a
// few, as each mostly waits; more only add to the time the system spends
// on them.
constexpr std::size_t FEWEST_WORKERS = 8;
constexpr std::size_t MOST_WORKERS = 32;
// Files in flight for each worker: converted ahead while the files before
// them are put in place.
constexpr std::size_t SLOTS_PER_WORKER = 4;
// The input buffer of each worker: with the output's, a worker's memory,
// small enough that many workers stay within a few MiB.
constexpr std::size_t WORKER_INPUT_BUFFER_SIZE = 64 * 1024;
// The most files a worker takes at once, one after the other: fewer turns
// at the pipeline's lock. Never more than its share of the files left.
constexpr std::size_t MOST_TAKEN = 4;
// The putter tells the workers of its progress at least this often.
constexpr std::size_t PUT_BETWEEN_NEWS = 8;
// Open files that a file in flight may hold: its input, its temporary
// file and its directory; and a few for the rest of the run, beyond those
// it holds open from its start.
constexpr std::size_t HANDLES_PER_SLOT = 3;
constexpr std::size_t HANDLES_SPARE = 5;

struct Shape {
    std::size_t workers = 0;    // 0: one file at a time, in this thread
    std::size_t slots = 0;
};

Shape pipeline_shape(std::size_t files)
{
    if (files < 2)
        return {};
    // Where an open file is not replaced, a file named twice would hold up
    // its own replacement: one file at a time, as the shared name of each
    // directory, under which every temporary file is made there, asks for
    // all the same.
    if (OPEN_FILE_HOLDS_OFF_REPLACEMENT)
        return {};
    std::size_t cores = std::thread::hardware_concurrency();
    std::size_t workers = std::min({std::clamp(cores, FEWEST_WORKERS, MOST_WORKERS), files});
    std::size_t limit = file_handle_limit();
    std::size_t room = limit > HANDLES_SPARE ? (limit - HANDLES_SPARE) / (HANDLES_PER_SLOT + 1) : 0;
    workers = std::min(workers, room / SLOTS_PER_WORKER);
    if (workers < 2)
        return {};
    return {workers, workers * SLOTS_PER_WORKER};
}

// ---- The pipeline.

constexpr std::size_t NOBODY = static_cast<std::size_t>(-1);

struct Slot {
    FileRoad road;                      // its worker's, then the putter's
    // The file it holds, then whether its road is the putter's: set by
    // its worker, read by the putter without the pipeline's lock.
    std::atomic<std::size_t> index{NOBODY};
    std::atomic<bool> ready{false};
    std::size_t replaced_mark = 0;      // files replaced before it was taken
    std::condition_variable wake;       // its worker waits for its turn
};

struct Replaced {
    std::size_t index = 0;      // of the file put in place, or left as it is
    FileStatus identity;        // of the file it replaced, or changed the status of
};

struct Pipeline {
    char* const* names = nullptr;
    std::size_t count = 0;
    std::size_t workers = 0;
    ConversionMode mode = ConversionMode::DosToUnix;
    std::unique_ptr<Slot[]> slots;
    std::size_t slot_count = 0;
    // The files that the files put in place replaced, as a ring, written
    // and read by the putter alone.
    std::unique_ptr<Replaced[]> replaced;
    std::size_t replaced_size = 0;

    std::mutex mutex;
    // With the lock held:
    std::size_t next_to_take = 0;   // the next file a worker takes
    std::size_t next_to_put = 0;    // files [0, this) are put and reported
    std::size_t replaced_count = 0; // entries of the ring, as of then
    std::size_t idle = 0;           // workers waiting for a slot
    bool stopping = false;
    std::condition_variable slot_free;  // for the idle workers
    std::condition_variable put_next;   // for the putter
    std::atomic<std::size_t> putter_waits_for{NOBODY};

    Slot& slot_of(std::size_t index) { return slots[index % slot_count]; }
};

using Hold = std::unique_lock<std::mutex>;

// Waits until every file before `index` is settled and reported.
void wait_for_turn(Pipeline& p, std::size_t index)
{
    Hold hold(p.mutex);
    p.slot_of(index).wake.wait(hold, [&] { return p.next_to_put >= index; });
}

struct TurnOf {
    Pipeline* pipeline;
    std::size_t index;
};

void wait_turn(void* context)
{
    auto* turn = static_cast<TurnOf*>(context);
    wait_for_turn(*turn->pipeline, turn->index);
}

// Whether the file of `slot` has been carried and is the putter's now.
bool is_ready(const Slot& slot, std::size_t index)
{
    return slot.index.load() == index && slot.ready.load();
}

// Hands the carried file of `slot` to the putter, waking it where it
// waits for this file.
void hand_over(Pipeline& p, Slot& slot)
{
    std::size_t index = slot.index.load();
    slot.ready.store(true);
    if (p.putter_waits_for.load() == index) {
        Hold hold(p.mutex);
        p.put_next.notify_one();
    }
}

// Whether a file put in place before the file of `slot`, since that was
// taken, replaced the file it opened: it then read what is no longer
// under its name (a file named twice, or by another link or path), and is
// read again. `logged` entries of the ring are written: as many as are in
// flight, and as the putter puts between its news, at most, have been
// since, which the ring holds.
bool read_what_was_replaced(const Pipeline& p, const Slot& slot, std::size_t logged)
{
    const FileStatus& read = slot.road.original;
    if (read.inode == 0)
        return false;       // nothing opened
    if (logged - slot.replaced_mark > p.replaced_size)
        return true;
    for (std::size_t n = slot.replaced_mark; n < logged; ++n)
        if (same_file(p.replaced[n % p.replaced_size].identity, read))
            return true;
    return false;
}

// The files of the slots whose files are reported go, to make room where
// open files ran out, unless a worker has taken the slot since.
void let_reported_files_go(Pipeline& p, const Slot& mine)
{
    Hold hold(p.mutex);
    for (std::size_t i = 0; i < p.slot_count; ++i) {
        Slot& other = p.slots[i];
        if (&other != &mine && other.ready.load() && other.index.load() < p.next_to_put)
            road_start(other.road, other.road.name);
    }
}

// Takes the road of one file up to where it is put in place. Where open
// files run out on the way, it starts again when every file before it is
// settled and has let its own go.
void carry(Pipeline& p, Slot& slot, Buffers& buffers, DirectoryCache& cache)
{
    TurnOf turn_of{&p, slot.index.load()};
    const Turn turn{wait_turn, &turn_of};
    FileRoad& road = slot.road;
    for (int attempt = 0;; ++attempt) {
        road_carry(road, p.mode, buffers, turn, cache);
        if (!road_out_of_handles(road) || attempt > 0)
            return;
        wait_for_turn(p, turn_of.index);
        let_reported_files_go(p, slot);
        road_start(road, road.name);
    }
}

// A worker: takes the next few files whenever slots are free for them,
// and carries each.
void work(Pipeline& p, Buffers& buffers)
{
    DirectoryCache cache;
    for (;;) {
        std::size_t first = 0;
        std::size_t last = 0;
        {
            Hold hold(p.mutex);
            while (!p.stopping && p.next_to_take < p.count && p.next_to_take >= p.next_to_put + p.slot_count) {
                ++p.idle;
                p.slot_free.wait(hold);
                --p.idle;
            }
            if (p.stopping || p.next_to_take >= p.count)
                return;
            first = p.next_to_take;
            std::size_t share = std::max<std::size_t>(1, (p.count - first) / p.workers);
            last = std::min({p.count, p.next_to_put + p.slot_count, first + std::min(MOST_TAKEN, share)});
            for (std::size_t i = first; i < last; ++i) {
                Slot& slot = p.slot_of(i);
                slot.ready.store(false);
                slot.replaced_mark = p.replaced_count;
                slot.index.store(i);
            }
            p.next_to_take = last;
        }
        for (std::size_t i = first; i < last; ++i) {
            Slot& slot = p.slot_of(i);
            // The file it held before, if any, is closed here: the last
            // close of a replaced file frees its blocks, off the putter's
            // way.
            road_start(slot.road, p.names[i]);
            carry(p, slot, buffers, cache);
            hand_over(p, slot);
        }
    }
}

// Tells the workers that files [0, `put`) are put and reported: the
// files whose turn has come, and the workers waiting for the slots freed.
void tell_progress(Pipeline& p, std::size_t put, std::size_t logged)
{
    std::size_t before = p.next_to_put;
    p.next_to_put = put;
    p.replaced_count = logged;
    for (std::size_t i = before + 1; i <= put && i < p.count && i <= before + p.slot_count; ++i)
        p.slot_of(i).wake.notify_one();
    // As many workers as the slots freed keep busy.
    for (std::size_t freed = put - before, woken = 0; woken < p.idle && woken * MOST_TAKEN < freed; ++woken)
        p.slot_free.notify_one();
}

// Puts each file in place in the order named, and reports it. A file
// that read what a file before it has replaced since is taken again here,
// from the start, as it would have been one file at a time.
bool put_in_order(Pipeline& p, Buffers& buffers)
{
    bool all = true;
    DirectoryCache cache;
    const Turn alone;
    std::size_t logged = 0;     // entries written to the ring
    std::size_t told = 0;       // files the workers know are put
    for (std::size_t i = 0; i < p.count; ++i) {
        Slot& slot = p.slot_of(i);
        if (!is_ready(slot, i) || i - told >= PUT_BETWEEN_NEWS) {
            Hold hold(p.mutex);
            tell_progress(p, i, logged);
            told = i;
            p.putter_waits_for.store(i);
            p.put_next.wait(hold, [&] { return is_ready(slot, i); });
            p.putter_waits_for.store(NOBODY);
        }
        FileRoad& road = slot.road;
        if (read_what_was_replaced(p, slot, logged)) {
            road_start(road, road.name);
            road_carry(road, p.mode, buffers, alone, cache);
        }
        road_settle(road);
        // The file it replaced is closed by the worker that takes the slot
        // next, as its last close frees its blocks; unless it has other
        // names, under which a later file may reach it and its lock, or is
        // the shared name, which a later file may hold.
        if (road.stage == Stage::InPlace && (road.original.links > 1 || road.holds_temp_name))
            road.input.close();
        all &= road_report(road);
        // A file with nothing to change has its access time set, and so its
        // status changed: what a later file read of it before is old too.
        if (road.stage == Stage::InPlace || road.stage == Stage::NothingToChange)
            p.replaced[logged++ % p.replaced_size] = Replaced{i, road.original};
    }
    Hold hold(p.mutex);
    tell_progress(p, p.count, logged);
    p.stopping = true;
    p.slot_free.notify_all();
    return all;
}

// One file at a time, in this thread.
bool convert_one_by_one(char* const* names, int count, ConversionMode mode)
{
    Buffers buffers;
    if (!make_buffers(INPUT_BUFFER_SIZE, &buffers)) {
        for (int i = 0; i < count; ++i) {
            set_last_error(ENOMEM);
            report_file_error(names[i]);
        }
        return count == 0;
    }
    bool all = true;
    DirectoryCache cache;
    const Turn alone;
    FileRoad road;
    for (int i = 0; i < count; ++i) {
        road_start(road, names[i]);
        road_carry(road, mode, buffers, alone, cache);
        road_settle(road);
        all &= road_report(road);
    }
    return all;
}

} // namespace

bool convert_files(char* const* names, int count, ConversionMode mode)
{
    Shape shape = pipeline_shape(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (shape.workers == 0)
        return convert_one_by_one(names, count, mode);
    Pipeline p;
    p.names = names;
    p.count = static_cast<std::size_t>(count);
    p.mode = mode;
    p.workers = shape.workers;
    // Memory and threads that run short leave fewer workers, or none. The
    // putter has buffers of its own, for a file it takes again.
    Buffers putter_buffers;
    if (!make_buffers(WORKER_INPUT_BUFFER_SIZE, &putter_buffers))
        return convert_one_by_one(names, count, mode);
    std::vector<std::unique_ptr<Buffers>> buffers;
    std::vector<std::thread> workers;
    try {
        p.slots.reset(new Slot[shape.slots]);
        p.slot_count = shape.slots;
        // Every file replaced while one file is in flight.
        p.replaced_size = 2 * (shape.slots + PUT_BETWEEN_NEWS);
        p.replaced.reset(new Replaced[p.replaced_size]);
        buffers.reserve(shape.workers);
        workers.reserve(shape.workers);
        for (std::size_t i = 0; i < shape.workers; ++i) {
            buffers.emplace_back(new (std::nothrow) Buffers);
            if (!buffers.back() || !make_buffers(WORKER_INPUT_BUFFER_SIZE, buffers.back().get()))
                break;
            workers.emplace_back(work, std::ref(p), std::ref(*buffers.back()));
        }
    } catch (const std::exception&) {
        // As many as were started.
    }
    if (workers.empty())
        return convert_one_by_one(names, count, mode);
    bool all = put_in_order(p, putter_buffers);
    for (std::thread& worker : workers)
        worker.join();
    return all;
}
