// A count that only grows, and the wait for it to reach a value: the one
// means by which the threads of a run over many files hand work to each
// other. Whatever a thread wrote before it moves a count on is seen by
// every thread that has waited for the count to get that far.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

struct Sequence {
    std::mutex mutex;
    std::condition_variable moved;
    std::size_t value = 0;
    // The least count that a thread waits for: nobody is woken before the
    // count gets there.
    std::size_t wanted = static_cast<std::size_t>(-1);
};

// Waits until the count is at least `n`.
inline void wait_until(Sequence& sequence, std::size_t n)
{
    std::unique_lock<std::mutex> hold(sequence.mutex);
    while (sequence.value < n) {
        if (n < sequence.wanted)
            sequence.wanted = n;
        sequence.moved.wait(hold);
    }
}

namespace sequence_detail {
// With the lock held: whether the count has reached what a thread waits
// for, which then is to be woken.
inline bool reached(Sequence& sequence)
{
    if (sequence.value < sequence.wanted)
        return false;
    sequence.wanted = static_cast<std::size_t>(-1);
    return true;
}
} // namespace sequence_detail

// Moves the count on to `n`, where it is not there already, and wakes
// whoever waits for it.
inline void advance_to(Sequence& sequence, std::size_t n)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(sequence.mutex);
        if (sequence.value >= n)
            return;
        sequence.value = n;
        wake = sequence_detail::reached(sequence);
    }
    if (wake)
        sequence.moved.notify_all();
}

// Moves the count on by one: for a count of things done in any order.
// The count it moved to: one thread alone sees each.
inline std::size_t advance_by_one(Sequence& sequence)
{
    bool wake = false;
    std::size_t moved_to = 0;
    {
        std::lock_guard<std::mutex> hold(sequence.mutex);
        moved_to = ++sequence.value;
        wake = sequence_detail::reached(sequence);
    }
    if (wake)
        sequence.moved.notify_all();
    return moved_to;
}
