// Running out of memory while expanding: the message, status 255, and
// nothing converted, wherever in the expansion an allocation fails: the
// program's own (the vector, the generated names) and those of the
// standard containers (the directory read, the drive queries, a report).
#include "support.h"

#include "cli/cli.h"
#include "failing_memory.h"

#ifndef _WIN32
#include "failing_readdir.h"

#include <cerrno>
#endif

namespace {

struct Case {
    const char* what;
    int files;                      // f100.txt, f101.txt, ...
    bool long_names;                // names too long to be stored inside a string
    std::vector<std::string> args;
    int read_fails_after;           // entries the directory read delivers; -1: all
};

struct Allocations {
    int memory = 0;
    int new_calls = 0;
};

class OutOfMemory : public ScratchDir {
protected:
    void TearDown() override
    {
        failing_memory = FailingAllocator();
        failing_new = FailingAllocator();
        ScratchDir::TearDown();
    }
    static std::string name(const Case& c, int i)
    {
        char name[64];
        std::snprintf(name, sizeof name, "f%d%s.txt", 100 + i, c.long_names ? "-a-name-longer-than-a-short-string" : "");
        return name;
    }
    void make_files(const Case& c)
    {
        for (int i = 0; i < c.files; ++i)
            write_file(name(c, i), "x\r\n");
    }
    static void arm_read_failure(const Case& c)
    {
#ifndef _WIN32
        readdir_fault = ReaddirFault();
        if (c.read_fails_after >= 0)
            readdir_fault = ReaddirFault{true, c.read_fails_after, EIO, 0, nullptr};
#else
        (void)c;
#endif
    }
    // The allocations of the expansion alone, in a run where none fails.
    static Allocations count_allocations(const Case& c)
    {
        FlaggedArgs flagged(c.args);
        arm_read_failure(c);
        ::testing::internal::CaptureStderr();
        failing_memory = FailingAllocator();
        failing_new = FailingAllocator();
        expand_wildcards(flagged.argc, flagged.argv);
        Allocations counted{failing_memory.calls, failing_new.calls};
        ::testing::internal::GetCapturedStderr();
        arm_read_failure(Case{});
        return counted;
    }
};

TEST_F(OutOfMemory, EveryFailingAllocationOfTheExpansionEndsTheRunBeforeAnyFile)
{
    const Case cases[] = {
        // The program's allocations, in order: growing the vector for the
        // program's name, then one copy per generated name and a growth at
        // every twentieth entry.
        {"one name", 1, false, {"-d", "*.txt"}, -1},
        {"the terminator needs room", 18, false, {"-d", "*.txt"}, -1},
        {"the 19th name needs room", 19, false, {"-d", "*.txt"}, -1},
        {"names held by the directory read", 8, true, {"-d", "*.txt"}, -1},
#ifndef _WIN32
        {"a directory read that fails on the way", 6, false, {"-d", "f100.txt", "*.txt"}, 5},
#endif
    };
    for (const Case& c : cases) {
        make_files(c);
        Allocations total = count_allocations(c);
        std::printf("%s: %d calls of memory_allocate, %d of operator new\n", c.what, total.memory, total.new_calls);
        EXPECT_GT(total.memory, 0) << c.what;
        for (FailingAllocator* allocator : {&failing_memory, &failing_new}) {
            int calls = allocator == &failing_memory ? total.memory : total.new_calls;
            const char* kind = allocator == &failing_memory ? "memory_allocate" : "operator new";
            for (int fail_at = 1; fail_at <= calls; ++fail_at) {
                EXPECT_EXIT(
                    {
                        FlaggedArgs flagged(c.args);
                        arm_read_failure(c);
                        failing_memory = FailingAllocator();
                        failing_new = FailingAllocator();
                        allocator->fail_at = fail_at;
                        linend_main(flagged.argc, flagged.argv);
                        std::exit(0);
                    },
                    ::testing::ExitedWithCode(255), "^Out of memory while expanding wildcards\n$")
                    << c.what << ": " << kind << " call " << fail_at << " of " << calls;
                EXPECT_EQ(read_file(name(c, 0)), "x\r\n") << c.what << ": nothing is converted";
            }
        }
        // Failing only the call after the last, the expansion goes
        // through, with the same calls.
        FlaggedArgs flagged(c.args);
        arm_read_failure(c);
        ::testing::internal::CaptureStderr();
        failing_memory = FailingAllocator{0, total.memory + 1};
        failing_new = FailingAllocator{0, total.new_calls + 1};
        bool whole = expand_wildcards(flagged.argc, flagged.argv);
        Allocations counted{failing_memory.calls, failing_new.calls};
        failing_memory = FailingAllocator();
        failing_new = FailingAllocator();
        arm_read_failure(Case{});
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(whole, c.read_fails_after < 0) << c.what;
        EXPECT_EQ(counted.memory, total.memory) << c.what;
        EXPECT_EQ(counted.new_calls, total.new_calls) << c.what;
        // The expanded vector holds no pattern any more.
        EXPECT_EQ(linend_main(flagged.argc, flagged.argv), 0) << c.what;
        EXPECT_EQ(read_file(name(c, 0)), "x\n") << c.what;
        failing_memory = FailingAllocator();
        failing_new = FailingAllocator();
    }
}

TEST_F(OutOfMemory, NoCandidateAllocatesNothing)
{
    write_file("f100.txt", "x\r\n");
    FlaggedArgs flagged({"-d", "f100.txt"});
    failing_memory = FailingAllocator{0, 1};
    failing_new = FailingAllocator{0, 1};
    bool whole = expand_wildcards(flagged.argc, flagged.argv);
    Allocations counted{failing_memory.calls, failing_new.calls};
    failing_new = FailingAllocator();
    failing_memory = FailingAllocator();
    EXPECT_TRUE(whole);
    EXPECT_EQ(counted.memory, 0);
    EXPECT_EQ(counted.new_calls, 0);
    EXPECT_EQ(linend_main(flagged.argc, flagged.argv), 0);
    EXPECT_EQ(read_file("f100.txt"), "x\n");
}

} // namespace
