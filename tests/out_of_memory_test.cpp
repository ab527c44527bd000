// Running out of memory while expanding: the message, status 255, and
// nothing converted.
#include "support.h"

#include "cli/cli.h"
#include "failing_memory.h"
#include "platform/code_page.h"

namespace {

class OutOfMemory : public ScratchDir {
protected:
    void make_files(int count)
    {
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%d.txt", 100 + i);
            write_file(name, "x\r\n");
        }
    }
    // Runs the program over `args` with the `fail_at`th allocation failing.
    void expect_out_of_memory(std::vector<std::string> args, int fail_at)
    {
        EXPECT_EXIT(
            {
                FlaggedArgs flagged(args);
                memory_calls = 0;
                memory_fail_at = fail_at;
                linend_main(flagged.argc, flagged.argv);
                std::exit(0);
            },
            ::testing::ExitedWithCode(255), "^Out of memory while expanding wildcards\n$")
            << "failing allocation " << fail_at;
        EXPECT_EQ(read_file("f100.txt"), "x\r\n") << "nothing is converted";
    }
};

// The calls, in order: growing the vector for the program's name, then one
// copy per generated name and a growth at every twentieth entry.
TEST_F(OutOfMemory, GrowingTheVectorForAnArgumentCopiedUnchanged)
{
    make_files(1);
    expect_out_of_memory({"-d", "*.txt"}, 1);
}

TEST_F(OutOfMemory, CopyingAGeneratedName)
{
    make_files(1);
    expect_out_of_memory({"-d", "*.txt"}, 2);
}

TEST_F(OutOfMemory, GrowingTheVectorForAGeneratedName)
{
    // Entries 0 and 1 and 18 names fill the first 20; the 19th name needs room.
    make_files(19);
    expect_out_of_memory({"-d", "*.txt"}, 21);
}

TEST_F(OutOfMemory, GrowingTheVectorForTheTerminator)
{
    make_files(18);
    expect_out_of_memory({"-d", "*.txt"}, 20);
}

TEST_F(OutOfMemory, ExactlyOnePastTheLastAllocationSucceeds)
{
    make_files(18);
    FlaggedArgs flagged({"-d", "*.txt"});
    memory_calls = 0;
    memory_fail_at = 21;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(linend_main(flagged.argc, flagged.argv), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(memory_calls, 20);
    EXPECT_EQ(read_file("f100.txt"), "x\n");
}

TEST_F(OutOfMemory, NoCandidateAllocatesNothing)
{
    make_files(1);
    FlaggedArgs flagged({"-d", "f100.txt"});
    memory_calls = 0;
    memory_fail_at = 1;
    EXPECT_EQ(linend_main(flagged.argc, flagged.argv), 0);
    EXPECT_EQ(memory_calls, 0);
}

} // namespace
