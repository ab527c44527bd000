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
// Files that meet wait for each other: a file that an earlier one also
// reads (named twice, or by another link or path) is opened again once
// that one is in place; a temporary file named as a file, which the run
// then holds, and a temporary file that must be made under the shared name
// of its directory, wait until every file before them is settled.
#include "file_road.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// ---- How many threads and files in flight: the run's whole thread policy.

// The time of a small file goes to the disk's flush, which many files
// share: more workers than cores, each mostly waiting.
constexpr unsigned WORKERS_PER_CORE = 2;
constexpr std::size_t MOST_WORKERS = 32;
// Files in flight for each worker: converted ahead while the file before
// them is put in place.
constexpr std::size_t SLOTS_PER_WORKER = 2;
// Open files that a file in flight may hold: its input, its temporary
// file and its directory; and those of the standard streams and the rest
// of the run.
constexpr std::size_t HANDLES_PER_SLOT = 3;
constexpr std::size_t HANDLES_SPARE = 8;

struct Shape {
    std::size_t workers = 0;    // 0: one file at a time, in this thread
    std::size_t slots = 0;
};

Shape pipeline_shape(std::size_t files)
{
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::size_t workers = std::min<std::size_t>({MOST_WORKERS, std::size_t(cores) * WORKERS_PER_CORE, files});
    std::size_t limit = file_handle_limit();
    std::size_t room = limit > HANDLES_SPARE ? (limit - HANDLES_SPARE) / (HANDLES_PER_SLOT + 1) : 0;
    workers = std::min(workers, room / SLOTS_PER_WORKER);
    if (workers < 2 || files < 2)
        return {};
    return {workers, workers * SLOTS_PER_WORKER};
}

// ---- The pipeline.

struct Slot {
    FileRoad road;
    // Written and read with the pipeline held:
    std::size_t index = 0;          // of the file it holds
    bool ready = false;             // settled or written out: the putter's
    bool opened = false;            // opened, or failed to be
    bool open_again = false;        // to be opened again in its turn
    std::size_t replaced_mark = 0;  // files replaced before it was opened
    FileStatus identity;            // of the file it reads, once opened
    std::condition_variable wake;   // its worker waits for a file before it
};

struct Replaced {
    std::size_t index = 0;      // of the file put in place
    FileStatus identity;        // of the file it replaced
};

struct Pipeline {
    char* const* names = nullptr;
    std::size_t count = 0;
    ConversionMode mode = ConversionMode::DosToUnix;
    std::unique_ptr<Slot[]> slots;
    std::size_t slot_count = 0;

    std::mutex mutex;
    std::size_t next_to_take = 0;   // the next file a worker takes
    std::size_t next_to_put = 0;    // the file the putter is at
    std::size_t opened_before = 0;  // files [0, this) are opened and checked
    // The files that the last files put in place replaced, as a ring of
    // `replaced_count` entries so far.
    std::unique_ptr<Replaced[]> replaced;
    std::size_t replaced_size = 0;
    std::size_t replaced_count = 0;
    std::condition_variable slot_free;  // workers wait for a slot
    std::size_t idle = 0;               // of them
    std::condition_variable put_next;   // the putter waits for its file
    bool putter_waits = false;
    bool stopping = false;

    Slot& slot_of(std::size_t index) { return slots[index % slot_count]; }
};

using Hold = std::unique_lock<std::mutex>;

// Waits until every file before `index` is settled and reported.
void wait_for_turn(Pipeline& p, std::size_t index)
{
    Hold hold(p.mutex);
    Slot& slot = p.slot_of(index);
    slot.wake.wait(hold, [&] { return p.next_to_put >= index; });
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

// Whether a file before `index` that is not yet in place reads the file
// `identity` (a file that could not be opened has none). Called with the
// pipeline held, once every file before `index` is opened and checked.
bool read_by_earlier(Pipeline& p, std::size_t index, const FileStatus& identity)
{
    for (std::size_t i = p.next_to_put; i < index; ++i)
        if (same_file(p.slot_of(i).identity, identity))
            return true;
    return false;
}

// Whether a file before `slot`'s has replaced the file that it opened,
// since it began to open it: it then read what is no longer under the
// name. Where the ring no longer holds all the files replaced since, it
// may have.
bool replaced_meanwhile(const Pipeline& p, const Slot& slot)
{
    if (p.replaced_count - slot.replaced_mark > p.replaced_size)
        return true;
    for (std::size_t n = slot.replaced_mark; n < p.replaced_count; ++n) {
        const Replaced& r = p.replaced[n % p.replaced_size];
        if (r.index < slot.index && same_file(r.identity, slot.identity))
            return true;
    }
    return false;
}

// Moves on the count of files opened and checked in order, over every
// file opened since, and wakes the worker of each. A file that an earlier
// one not yet in place reads too, or that one has replaced since it was
// opened, stops it, to be opened again once the files before it are in
// place: no file after it is checked against what it reads before then.
void advance_opened(Pipeline& p)
{
    while (p.opened_before < p.next_to_take) {
        Slot& slot = p.slot_of(p.opened_before);
        if (slot.index != p.opened_before || !slot.opened)
            break;
        if (slot.identity.inode != 0
            && (read_by_earlier(p, slot.index, slot.identity) || replaced_meanwhile(p, slot))) {
            slot.opened = false;
            slot.open_again = true;
            slot.wake.notify_one();
            break;
        }
        ++p.opened_before;
        slot.wake.notify_one();
    }
}

// The files of the slots whose files are reported go, to make room where
// open files ran out, unless a worker has taken the slot since.
void let_reported_files_go(Pipeline& p, const Slot& mine)
{
    Hold hold(p.mutex);
    for (std::size_t i = 0; i < p.slot_count; ++i) {
        Slot& other = p.slots[i];
        if (&other != &mine && other.ready && other.index < p.next_to_put)
            road_start(other.road, other.road.name);
    }
}

// Opens the file of `slot`, in turn with the files before it: once each
// of them is opened, and, where one of them not yet in place reads the
// same file (named twice, or by another link or path), once that one is
// in place, as the name may lead to its new file by then. Where open
// files ran out, it is opened once more when every file before it has let
// its own go.
void open_in_order(Pipeline& p, Slot& slot, const Turn& turn, DirectoryCache& cache)
{
    FileRoad& road = slot.road;
    road_open(road, turn, cache);
    for (int attempt = 0;; ++attempt) {
        bool short_of_handles = attempt == 0 && road_out_of_handles(road);
        {
            Hold hold(p.mutex);
            slot.identity = road.stage == Stage::Opened ? road.original : FileStatus();
            if (short_of_handles) {
                slot.open_again = true;
            } else {
                slot.opened = true;
                advance_opened(p);
            }
            slot.wake.wait(hold, [&] { return p.opened_before > slot.index || slot.open_again; });
            if (!slot.open_again)
                return;
            slot.open_again = false;
        }
        wait_for_turn(p, slot.index);
        if (short_of_handles)
            let_reported_files_go(p, slot);
        road_start(road, road.name);
        {
            Hold hold(p.mutex);
            slot.replaced_mark = p.replaced_count;
        }
        road_open(road, turn, cache);
    }
}

// Takes the road of one file up to where it is put in place. Where open
// files run out on the way, it starts again when every file before it is
// settled and has let its own go.
void carry(Pipeline& p, Slot& slot, Buffers& buffers, DirectoryCache& cache)
{
    TurnOf turn_of{&p, slot.index};
    const Turn turn{wait_turn, &turn_of};
    FileRoad& road = slot.road;
    open_in_order(p, slot, turn, cache);
    for (int attempt = 0;; ++attempt) {
        if (road.stage == Stage::Opened)
            road_convert(road, p.mode, buffers, turn);
        if (road.stage == Stage::Converted)
            road_flush(road);
        if (!road_out_of_handles(road) || attempt > 0)
            return;
        wait_for_turn(p, slot.index);
        let_reported_files_go(p, slot);
        road_start(road, road.name);
        road_open(road, turn, cache);
        Hold hold(p.mutex);
        slot.identity = road.stage == Stage::Opened ? road.original : FileStatus();
    }
}

// A worker: takes the next file whenever a slot is free, and carries it.
void work(Pipeline& p, Buffers& buffers)
{
    DirectoryCache cache;
    Slot* done = nullptr;
    for (;;) {
        Slot* slot = nullptr;
        {
            Hold hold(p.mutex);
            if (done != nullptr) {
                done->ready = true;
                if (p.putter_waits && done->index == p.next_to_put)
                    p.put_next.notify_one();
            }
            // A slot is free once the putter is done with the file it held.
            while (!p.stopping && p.next_to_take < p.count && p.next_to_take >= p.next_to_put + p.slot_count) {
                ++p.idle;
                p.slot_free.wait(hold);
                --p.idle;
            }
            if (p.stopping || p.next_to_take >= p.count)
                return;
            slot = &p.slot_of(p.next_to_take);
            slot->index = p.next_to_take++;
            slot->ready = false;
            slot->opened = false;
            slot->open_again = false;
            slot->identity = FileStatus();
            slot->replaced_mark = p.replaced_count;
        }
        // The file it held before, if any, is closed here: the last close
        // of a replaced file frees its blocks, off the putter's way.
        road_start(slot->road, p.names[slot->index]);
        carry(p, *slot, buffers, cache);
        done = slot;
    }
}

// Puts each file in place in the order named, and reports it.
bool put_in_order(Pipeline& p)
{
    bool all = true;
    Hold hold(p.mutex);
    for (std::size_t i = 0; i < p.count;) {
        Slot& slot = p.slot_of(i);
        while (!(slot.ready && slot.index == i)) {
            p.putter_waits = true;
            p.put_next.wait(hold);
            p.putter_waits = false;
        }
        hold.unlock();
        FileRoad& road = slot.road;
        if (road.stage == Stage::Flushed)
            road_put_in_place(road);
        // The file it replaced is closed by the worker that takes the slot
        // next, as its last close frees its blocks; unless it has other
        // names, under which a later file may reach it and its lock.
        if (road.stage == Stage::InPlace && road.original.links > 1)
            road.input.close();
        all &= road_report(road);
        hold.lock();
        if (road.stage == Stage::InPlace)
            p.replaced[p.replaced_count++ % p.replaced_size] = Replaced{i, road.original};
        p.next_to_put = ++i;
        // The file whose turn it is now, and a worker for the slot freed.
        if (i < p.count)
            p.slot_of(i).wake.notify_one();
        if (p.idle > 0)
            p.slot_free.notify_one();
    }
    p.stopping = true;
    p.slot_free.notify_all();
    return all;
}

// One file at a time, in this thread.
bool convert_one_by_one(char* const* names, int count, ConversionMode mode)
{
    std::unique_ptr<Buffers> buffers(new (std::nothrow) Buffers);
    if (!buffers) {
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
        road_open(road, alone, cache);
        if (road.stage == Stage::Opened)
            road_convert(road, mode, *buffers, alone);
        if (road.stage == Stage::Converted)
            road_flush(road);
        if (road.stage == Stage::Flushed)
            road_put_in_place(road);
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
    // Memory and threads that run short leave fewer workers, or none.
    std::vector<std::unique_ptr<Buffers>> buffers;
    std::vector<std::thread> workers;
    try {
        p.slots.reset(new Slot[shape.slots]);
        p.slot_count = shape.slots;
        // Every file replaced while one file is opened and checked: no more
        // than are in flight.
        p.replaced.reset(new Replaced[2 * shape.slots]);
        p.replaced_size = 2 * shape.slots;
        buffers.reserve(shape.workers);
        workers.reserve(shape.workers);
        for (std::size_t i = 0; i < shape.workers; ++i) {
            buffers.emplace_back(new (std::nothrow) Buffers);
            if (!buffers.back())
                break;
            workers.emplace_back(work, std::ref(p), std::ref(*buffers.back()));
        }
    } catch (const std::exception&) {
        // As many as were started.
    }
    if (workers.empty())
        return convert_one_by_one(names, count, mode);
    bool all = put_in_order(p);
    for (std::thread& worker : workers)
        worker.join();
    return all;
}
