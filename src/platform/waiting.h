// How long a run waits for another that holds what it needs, and how often
// it looks again: one policy for every system. Each system asks its own
// question (is the shared name still held, has the holder's file moved on,
// is the file to replace still open elsewhere) and leaves the rest to this.
#pragma once

#include <chrono>
#include <thread>

using WaitClock = std::chrono::steady_clock;

// Whom a run waits for, and for how long:
//
// A holder of the shared name that may hold it while it converts a file,
// wherever files are made under the name. That is a run of the same user;
// on Windows, any run, as owners are not asked there. It is waited for as
// long as its file grows or changes, and STILL_WAIT after the last change
// seen, its first sighting counting as one. The rule is one for every
// system. A holder that shows no change may be at work all the same,
// writing its file out to the disk, which shows nowhere on any system. So
// one never seen to move is given the same time as one that has just
// stopped. A run that waits for a holder that has stopped for good still
// ends, and soon.
inline constexpr WaitClock::duration STILL_WAIT = std::chrono::seconds(2);

// A holder of the shared name that holds it only for the instant between
// a link and a rename, and is given no longer. That is another user's run
// (POSIX), or a file that a run's exchange has just put under the name,
// for the instant before it is removed.
inline constexpr WaitClock::duration INSTANT_WAIT = std::chrono::milliseconds(100);

// Another opener of the file that is to be replaced, where an open file is
// not replaced (Windows), as long as the file stays as it was read. It is
// waited for longer than a still holder of the shared name. Of two runs on
// one file, each holding what the other waits for, the one that waits for
// the name then gives up first, unless it began to wait well after the
// other.
inline constexpr WaitClock::duration OPEN_WAIT = STILL_WAIT + std::chrono::milliseconds(500);

// Never longer than this, however the holder moves on.
inline constexpr WaitClock::duration LONGEST_WAIT = std::chrono::minutes(10);

// The pause between two looks: short at first, for a holder that is about
// to let go, each one twice the one before, up to the longest.
inline constexpr WaitClock::duration FIRST_PAUSE = std::chrono::microseconds(20);
inline constexpr WaitClock::duration LONGEST_PAUSE = std::chrono::milliseconds(5);

// One wait for one holder, from its start.
struct HolderWait {
    WaitClock::duration still{};    // how long after its last move seen
    WaitClock::time_point start;
    WaitClock::time_point last_move;
    WaitClock::duration pause{};
};

inline HolderWait start_wait(WaitClock::duration still)
{
    HolderWait wait;
    wait.still = still;
    wait.start = WaitClock::now();
    wait.last_move = wait.start;
    wait.pause = FIRST_PAUSE;
    return wait;
}

// After a look that found the holder still there: notes whether it was
// seen to move on since the look before (`moved`). False once it has been
// waited for as long as it is; else pauses, and true: the caller looks
// again.
inline bool keep_waiting(HolderWait& wait, bool moved)
{
    WaitClock::time_point now = WaitClock::now();
    if (moved)
        wait.last_move = now;
    if (now - wait.last_move > wait.still || now - wait.start > LONGEST_WAIT)
        return false;
    std::this_thread::sleep_for(wait.pause);
    if (wait.pause < LONGEST_PAUSE)
        wait.pause *= 2;
    return true;
}
