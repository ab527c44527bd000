// The built program among other runs and other programs: parallel runs in
// one directory, killed runs, a live run's temporary file, writers that
// change a file while it is converted.
#include "support.h"

#include "convert/rewrite.h"
#include "conversion_model.h"
#include "platform/temp_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

using ParallelRuns = ScratchDir;

TEST_F(ParallelRuns, XargsOverManyFilesConvertsEveryFileToItsOwnBytes)
{
    constexpr int FILES = 400;
    // Under a umask that leaves the owner no read access too: a run that
    // finds another's temporary file can still open it to wait for it.
    for (const char* umask : {"", "umask 0477 && "}) {
        for (int i = 0; i < FILES; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%03d.txt", i);
            write_file(name, dos_text(i, 1000 + i * 157 % 60000));
        }
        std::string err;
        int status = shell(std::string(umask) + "ls *.txt | xargs -P8 -n1 " + LINEND_BINARY + " -d", &err);
        EXPECT_EQ(status, 0) << umask << "every run exits 0";
        EXPECT_EQ(err, "") << umask;
        int exact = 0;
        for (int i = 0; i < FILES; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%03d.txt", i);
            exact += read_file(name) == without_cr_before_lf(dos_text(i, 1000 + i * 157 % 60000));
        }
        EXPECT_EQ(exact, FILES) << umask << "files holding exactly their own converted bytes";
        EXPECT_FALSE(exists(TEMP_FILE_NAME)) << umask;
    }
}

TEST_F(ParallelRuns, TwoLongRunsStartedAMomentApartEachConvertTheirOwnFile)
{
    const std::string a = dos_text(1, 48 << 20), b = dos_text(2, 48 << 20);
    write_file("a.txt", a);
    write_file("b.txt", b);
    RunningLinend first = start_linend({"-d", "a.txt"});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    RunningLinend second = start_linend({"-d", "b.txt"});
    RunResult r1 = finish_linend(first), r2 = finish_linend(second);
    EXPECT_EQ(r1.status, 0) << r1.err;
    EXPECT_EQ(r2.status, 0) << r2.err;
    EXPECT_TRUE(read_file("a.txt") == without_cr_before_lf(a)) << "a.txt holds its own bytes";
    EXPECT_TRUE(read_file("b.txt") == without_cr_before_lf(b)) << "b.txt holds its own bytes";
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
}

// The names under `path`, at any depth, that begin as the temporary files
// do.
std::vector<std::string> temp_files_under(const std::string& path)
{
    std::vector<std::string> found;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            if (name.rfind("$linend$", 0) == 0)
                found.push_back(path + "/" + name);
            if (e->d_type == DT_DIR)
                for (const std::string& t : temp_files_under(path + "/" + name))
                    found.push_back(t);
        }
        closedir(d);
    }
    return found;
}

// Runs from the top of a tree share its one temporary file name, and take
// turns with it only for the instant of each rename.
TEST_F(ParallelRuns, XargsOverATreeFromItsTopConvertsEveryFileAndLeavesNoTemporaryFile)
{
    constexpr int DIRECTORIES = 16, FILES = 60;
    // The last directory on another file system, where a new file is made
    // beside each file.
    TmpfsMount tmpfs(dir + "/d15", "size=32m");
    if (!tmpfs.mounted())
        std::printf("no directory on another file system: %s\n", tmpfs.why().c_str());
    std::map<std::string, std::string> expected;
    for (int d = 0; d < DIRECTORIES; ++d) {
        std::string directory = "d";
        directory += std::to_string(d);
        if (!tmpfs.mounted() || d != 15) {
            ASSERT_TRUE(mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) << directory;
        }
        for (int f = 0; f < FILES; ++f) {
            int seed = d * FILES + f;
            std::string name = directory + "/f" + std::to_string(f) + ".txt";
            // Mostly small files, a large one in each directory, and some
            // with nothing to change.
            std::string text = f == 0 ? dos_text(seed, 1 << 20) : dos_text(seed, 200 + seed * 389 % 40000);
            if (f % 7 == 3)
                text = without_cr_before_lf(text);
            write_file(name, text);
            expected[name] = without_cr_before_lf(text);
        }
    }
    std::string err;
    int status = shell(std::string("find . -type f | xargs -P8 -n60 ") + LINEND_BINARY + " -d", &err);
    EXPECT_EQ(status, 0) << "every run exits 0";
    EXPECT_EQ(err, "");
    int exact = 0;
    for (const auto& [name, text] : expected) {
        bool same = read_file(name) == text;
        exact += same;
        EXPECT_TRUE(same) << name;
    }
    EXPECT_EQ(exact, DIRECTORIES * FILES) << "files holding exactly their own converted bytes";
    EXPECT_EQ(temp_files_under("."), std::vector<std::string>{});
}

using KilledRuns = ScratchDir;

TEST_F(KilledRuns, FileIsWholeAndTheNextRunReplacesTheLeftoverAtOnce)
{
    const std::string original = dos_text(7, 16 << 20);
    const std::string converted = without_cr_before_lf(original);
    std::mt19937 random(12345);
    int left_over = 0;
    for (int round = 0; round < 12; ++round) {
        write_file("big.txt", original);
        RunningLinend run = start_linend({"-d", "big.txt"});
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        kill(run.pid, SIGKILL);
        finish_linend(run);
        std::string now = read_file("big.txt");
        EXPECT_TRUE(now == original || now == converted) << "round " << round << ": neither whole file";
        left_over += exists(TEMP_FILE_NAME);
        RunResult again = run_linend({"-d", "big.txt"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.err, "");
        EXPECT_TRUE(read_file("big.txt") == converted) << "round " << round;
        EXPECT_FALSE(exists(TEMP_FILE_NAME));
    }
    std::printf("rounds that left a temporary file: %d of 12\n", left_over);
}

using LiveTempFile = ScratchDir;

// A leftover of a killed run goes with the next run that opens its
// directory, whatever the run's files there need: files with nothing to
// change, one file or many, in the current directory or another; a live
// run's file stays.
TEST_F(LiveTempFile, LeftoverGoesWithTheNextRunThatOpensItsDirectory)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    const std::string temp = TEMP_FILE_NAME;
    const std::vector<std::vector<std::string>> runs{
        {"-d", "a.txt"}, {"-d", "a.txt", "b.txt"}, {"-d", "sub/c.txt"}, {"-u", "missing", "sub/c.txt"}};
    for (const auto& args : runs) {
        write_file("a.txt", "a\n");
        write_file("b.txt", "b\n");
        write_file("sub/c.txt", args[0] == "-u" ? "c\r\n" : "c\n");
        const std::string where = args.back().rfind("sub/", 0) == 0 ? "sub/" : "";
        write_file(where + temp, "left by a killed run\r\n");
        RunResult r = run_linend(args);
        EXPECT_EQ(temp_files_under("."), std::vector<std::string>{}) << args.back() << ": " << r.err;
    }
    HeldTempFile held;
    RunResult r = run_linend({"-d", "a.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(held.still_there());
}

// A file that nobody holds under the shared name, which leaves it a moment
// later: as a run's exchange puts there the file another run had put in
// the place of the one it converted, and then exchanges it back. A run
// that finds it there, as it opens the directory or wants the name, takes
// it for a leftover only if it stays: it is never removed. The file
// leaves the name as soon as the run is seen to hold its lock; of three
// tries, one is enough, so that a test held up under load fails none.
TEST_F(LiveTempFile, AFileThatLeavesTheSharedNameAtOnceIsNeverTakenForALeftover)
{
    const std::string temp = TEMP_FILE_NAME;
    int kept = 0;
    std::string errors;
    for (int attempt = 0; attempt < 3 && kept == 0; ++attempt) {
        write_file("g.txt", "g\r\n");
        write_file(temp, "another run's file\n");
        ::unlink("f.txt");
        int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        RunningLinend run = start_linend({"-d", "g.txt"});
        bool moved = false;
        while (!moved && still_running(run.pid)) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                flock(fd, LOCK_UN);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                moved = rename(temp.c_str(), "f.txt") == 0;
            }
        }
        close(fd);
        RunResult r = finish_linend(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file("g.txt"), "g\n");
        if (moved && exists("f.txt") && read_file("f.txt") == "another run's file\n")
            ++kept;
        else
            errors += "try " + std::to_string(attempt) + (moved ? ": moved, then gone\n" : ": removed at once\n");
        EXPECT_EQ(temp_files_under("."), std::vector<std::string>{});
    }
    EXPECT_EQ(kept, 1) << errors;
}

TEST_F(LiveTempFile, IsWaitedForAndNeverRemoved)
{
    write_file("a.txt", "a\n");
    HeldTempFile held;
    RunningLinend run = start_linend({"-u", "a.txt"});
    ASSERT_TRUE(waits_for_lock(run.pid)) << "the run waits for the live run's temporary file";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(still_running(run.pid));
    EXPECT_TRUE(held.still_there()) << "a live run's temporary file is never removed";
    EXPECT_EQ(read_file("a.txt"), "a\n");
    held.release();
    RunResult r = finish_linend(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("a.txt"), "a\r\n");
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
}

TEST_F(LiveTempFile, LeftoverThatCannotBeOpenedIsReportedAndLeftAlone)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "skipped: root may open any file";
    write_file(TEMP_FILE_NAME, "someone else's\n");
    ASSERT_EQ(chmod(TEMP_FILE_NAME, 0), 0);
    write_file("a.txt", "a\n");
    RunResult r = run_linend({"-u", "a.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string(TEMP_FILE_NAME) + ": Permission denied\n");
    EXPECT_TRUE(exists(TEMP_FILE_NAME));
    EXPECT_EQ(read_file("a.txt"), "a\n");
    chmod(TEMP_FILE_NAME, 0600);
}

// A live run's temporary file named as an argument, from its directory or
// another one, by itself or through a link: reported busy, never touched.
TEST_F(LiveTempFile, NamedAsAnArgumentIsReportedBusyAndLeftAlone)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    HeldTempFile held("held\r\n");
    ASSERT_EQ(symlink(TEMP_FILE_NAME, "link.txt"), 0);
    ASSERT_EQ(link(TEMP_FILE_NAME, "hard.txt"), 0);
    const std::string temp = TEMP_FILE_NAME;
    struct Case {
        const char* cwd;
        std::string argument;
    };
    // From its own directory a run through another name would wait for it
    // to be renamed, as for any live run's temporary file.
    const Case cases[] = {
        {".", temp}, {".", "./" + temp}, {"sub", "../" + temp}, {"sub", "../link.txt"}, {"sub", "../hard.txt"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chdir(c.cwd), 0);
        RunningLinend run = start_linend({"-d", c.argument});
        RunResult r;
        bool ended = finish_linend_within(run, 30, &r);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        EXPECT_TRUE(ended) << c.argument << " from " << c.cwd << ": the run never ended";
        EXPECT_EQ(r.status, 2) << c.argument << " from " << c.cwd;
        EXPECT_EQ(r.err, c.argument + ": Device or resource busy\n") << "from " << c.cwd;
        EXPECT_TRUE(held.still_there()) << c.argument << " from " << c.cwd;
        EXPECT_EQ(temp_files_under("sub"), std::vector<std::string>{});
    }
}

// A leftover that no run holds, named as a file: its converted file could
// take its place only once it had lost its name, so it is left as it was.
TEST_F(LiveTempFile, LeftoverNobodyHoldsNamedAsAFileIsLeftAsItWas)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    const std::string temp = TEMP_FILE_NAME;
    for (const auto& [cwd, argument] : {std::pair<const char*, std::string>{".", temp}, {"sub", "../" + temp}}) {
        write_file(temp, "left\r\nover\r\n");
        ASSERT_EQ(chdir(cwd), 0);
        RunningLinend run = start_linend({"-d", argument});
        RunResult r;
        bool ended = finish_linend_within(run, 30, &r);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        EXPECT_TRUE(ended) << argument << ": the run never ended";
        EXPECT_EQ(r.status, 2) << argument;
        EXPECT_EQ(r.err, argument + ": File exists\n");
        EXPECT_EQ(read_file(temp), "left\r\nover\r\n") << argument;
        EXPECT_EQ(temp_files_under("."), std::vector<std::string>{"./" + temp}) << argument;
    }
}

// A regular file under the shared name that a run is given, by its name
// or by another path, first, between other files or last, with its run going over many files at a time or one at a time,
// alone or beside another such run: no run removes it, nor takes its name
// for a temporary file of any other file of its directory, before it or
// after it: those are left as they were, reported, while files with
// nothing to change stay so, unreported, and files of other directories
// are converted. The run ends, and the file is left as it was.
TEST_F(LiveTempFile, AFileUnderTheSharedNameGivenToARunIsNeverRemovedByIt)
{
    const std::string temp = TEMP_FILE_NAME;
    const std::string before = "a.txt: " + temp + ": File exists\n";
    const std::string itself = temp + ": File exists\n";
    const std::string after = "b.txt: " + temp + ": File exists\n";
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string reports;
        const char* limits = "";
        int runs = 1;
    };
    const std::vector<Case> cases{
        {"first", {temp, "a.txt", "other/o.txt"}, itself + before},
        {"last", {"a.txt", temp}, before + itself},
        {"between", {"a.txt", temp, "b.txt", "u.txt", "other/o.txt"}, before + itself + after},
        {"by another path", {"a.txt", "other/../" + temp, "b.txt"}, before + "other/../" + itself + after},
        {"one file at a time", {"a.txt", temp, "b.txt", "other/o.txt"}, before + itself + after, "ulimit -n 20 && "},
        {"beside another run", {"a.txt", temp, "b.txt", "u.txt"}, before + itself + after, "", 2},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string top = "c" + std::to_string(i);
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((top + "/other").c_str(), 0755), 0);
        write_file(top + "/" + temp, "the user's\r\n");
        write_file(top + "/a.txt", "a\r\n");
        write_file(top + "/b.txt", "b\r\n");
        write_file(top + "/u.txt", "u\n");
        write_file(top + "/other/o.txt", "o\r\n");
        auto inode_of = [](const std::string& path) {
            struct stat st {};
            EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
            return st.st_ino;
        };
        const ino_t inode = inode_of(top + "/" + temp);
        ASSERT_EQ(chdir(top.c_str()), 0);
        std::vector<std::string> argv{"sh", "-c", std::string(c.limits) + "exec \"$0\" -d \"$@\"", LINEND_BINARY};
        argv.insert(argv.end(), c.names.begin(), c.names.end());
        std::vector<RunningLinend> runs;
        for (int n = 0; n < c.runs; ++n)
            runs.push_back(start_program(argv));
        std::vector<RunResult> results(runs.size());
        bool ended = true;
        for (std::size_t n = 0; n < runs.size(); ++n)
            ended &= finish_linend_within(runs[n], 30, &results[n]);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        EXPECT_TRUE(ended) << c.what << ": a run never ended";
        for (const RunResult& r : results) {
            EXPECT_EQ(r.status, 2) << c.what;
            EXPECT_EQ(r.err, c.reports) << c.what;
            EXPECT_EQ(r.out, "") << c.what;
        }
        EXPECT_EQ(read_file(top + "/" + temp), "the user's\r\n") << c.what;
        EXPECT_EQ(inode_of(top + "/" + temp), inode) << c.what;
        EXPECT_EQ(read_file(top + "/a.txt"), "a\r\n") << c.what;
        EXPECT_EQ(read_file(top + "/b.txt"), "b\r\n") << c.what;
        EXPECT_EQ(read_file(top + "/u.txt"), "u\n") << c.what;
        bool other = std::find(c.names.begin(), c.names.end(), "other/o.txt") != c.names.end();
        EXPECT_EQ(read_file(top + "/other/o.txt"), other ? "o\n" : "o\r\n") << c.what;
        EXPECT_EQ(temp_files_under(top), std::vector<std::string>{top + "/" + temp}) << c.what;
    }
}

// A file under the shared name that a pattern finds is the program's own,
// never a file given: a killed run's leftover, which goes as the files
// beside it are converted, or a live run's temporary file, which is
// waited for. Neither is named in any report.
TEST_F(LiveTempFile, FoundByAPatternIsTheProgramsOwnAndNeverAFileGiven)
{
    for (bool held : {false, true}) {
        const char* what = held ? "a live run's" : "a killed run's leftover";
        const std::string top = held ? "held" : "left";
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        for (int i = 0; i < 10; ++i)
            write_file(top + "/f" + std::to_string(i) + ".txt", "one\r\ntwo\r\n");
        std::unique_ptr<HeldTempFile> live;
        if (held)
            live = std::make_unique<HeldTempFile>("held\r\n", top);
        else
            write_file(top + "/" + TEMP_FILE_NAME, "left\r\n");
        RunningLinend run = start_linend({"-d", top + "/*"});
        if (held) {
            EXPECT_TRUE(waits_for_lock(run.pid)) << what << ": waited for";
            EXPECT_TRUE(live->still_there()) << what;
            live->release();
        }
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, 30, &r)) << what << ": the run never ended";
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, 0) << what;
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(read_file(top + "/f" + std::to_string(i) + ".txt"), "one\ntwo\n") << what;
        EXPECT_EQ(temp_files_under(top), std::vector<std::string>{}) << what;
    }
}

// Two runs, each given the leftover of the other's directory while its
// own directory's leftover is the other's file: both end, and each
// leftover is as it was.
TEST_F(LiveTempFile, TwoRunsConvertingEachOthersLeftoverBothEnd)
{
    ASSERT_EQ(mkdir("X", 0755), 0);
    ASSERT_EQ(mkdir("Y", 0755), 0);
    const std::string temp = TEMP_FILE_NAME;
    for (int round = 0; round < 10; ++round) {
        write_file("X/" + temp, "x\r\n");
        write_file("Y/" + temp, "y\r\n");
        ASSERT_EQ(chdir("X"), 0);
        RunningLinend a = start_linend({"-d", "../Y/" + temp});
        ASSERT_EQ(chdir("../Y"), 0);
        RunningLinend b = start_linend({"-d", "../X/" + temp});
        ASSERT_EQ(chdir(dir.c_str()), 0);
        RunResult ra, rb;
        bool a_ended = finish_linend_within(a, 30, &ra);
        bool b_ended = finish_linend_within(b, a_ended ? 30 : 1, &rb);
        ASSERT_TRUE(a_ended && b_ended) << "round " << round << ": a run never ended";
        for (const char* name : {"X", "Y"}) {
            const std::string path = std::string(name) + "/" + temp;
            ASSERT_TRUE(exists(path)) << "round " << round << ": " << path << " is gone";
            EXPECT_EQ(read_file(path), name == std::string("X") ? "x\r\n" : "y\r\n") << "round " << round;
        }
        EXPECT_EQ(ra.status == 0, ra.err.empty()) << ra.err;
        EXPECT_EQ(rb.status == 0, rb.err.empty()) << rb.err;
    }
}

// Two, and eight, runs started together over the same names: files to
// convert, files with nothing to change, and files named twice in each
// run, in one directory and in several, under each mode. The runs end as
// one after the other would: every file holds the mode applied once for
// each time a run was given it (for -u, one CR more each time), every run
// exits 0, and none reports anything. LINEND_ROUNDS sets the rounds of
// each mode and shape (3).
TEST_F(ParallelRuns, RunsThatMeetEndAsOneAfterTheOther)
{
    const char* given = std::getenv("LINEND_ROUNDS");
    const int rounds = given != nullptr ? std::atoi(given) : 3;
    constexpr int CONVERTED = 40, UNCHANGED = 40, TWICE = 20;
    const std::string text = "one\r\ntwo\nthree\rfour";
    const std::string plain = "nothing to change";
    struct Option {
        const char* option;
        ConversionMode mode;
    };
    const Option options[] = {
        {"-u", ConversionMode::UnixToDos}, {"-d", ConversionMode::DosToUnix}, {"-c", ConversionMode::DeleteCr},
        {"-l", ConversionMode::DeleteLf},  {"-m", ConversionMode::MacToUnix}, {"-M", ConversionMode::MacToDos},
        {"-U", ConversionMode::UnixToMac},
    };
    int failures = 0;
    for (int runs : {2, 8}) {
        for (int directories : {1, 4}) {
            for (const Option& o : options) {
                for (int round = 0; round < rounds && failures < 5; ++round) {
                    // Each name once, and TWICE of them again, after all.
                    std::vector<std::string> names;
                    std::map<std::string, std::string> start;
                    for (int i = 0; i < CONVERTED + UNCHANGED + TWICE; ++i) {
                        std::string where = "d";
                        where += std::to_string(i % directories);
                        mkdir(where.c_str(), 0755);
                        std::string name = where + "/f" + std::to_string(i) + ".txt";
                        start[name] = i >= CONVERTED && i < CONVERTED + UNCHANGED ? plain : text;
                        write_file(name, start[name]);
                        names.push_back(name);
                    }
                    for (int i = CONVERTED + UNCHANGED; i < CONVERTED + UNCHANGED + TWICE; ++i)
                        names.push_back(names[i]);
                    std::vector<std::string> args{o.option};
                    args.insert(args.end(), names.begin(), names.end());
                    std::vector<RunningLinend> started;
                    for (int n = 0; n < runs; ++n)
                        started.push_back(start_linend(args));
                    std::string what = std::to_string(runs);
                    what += " runs of ";
                    what += o.option;
                    what += " over " + std::to_string(directories) + " directories, round " + std::to_string(round);
                    for (RunningLinend& run : started) {
                        RunResult r;
                        ASSERT_TRUE(finish_linend_within(run, 120, &r)) << what << ": a run never ended";
                        failures += r.status != 0 || !r.err.empty();
                        EXPECT_EQ(r.status, 0) << what;
                        EXPECT_EQ(r.err.substr(0, 300), "") << what;
                    }
                    for (const auto& [name, bytes] : start) {
                        const int times = runs * static_cast<int>(std::count(names.begin(), names.end(), name));
                        std::string expected = bytes;
                        for (int t = 0; t < times; ++t)
                            expected = conversion_model(expected, o.mode);
                        bool exact = read_file(name) == expected;
                        failures += !exact;
                        EXPECT_TRUE(exact) << what << ": " << name << " is not the mode applied " << times
                                           << " times";
                    }
                    for (int d = 0; d < directories; ++d)
                        EXPECT_EQ(temp_files_under("d" + std::to_string(d)), std::vector<std::string>{}) << what;
                }
            }
        }
    }
}

// Two runs on one file from two directories, which share the temporary
// file name of the file's directory only: they end as one after the other
// would, in either order, each converting what the other left, both with
// exit 0. Never does the file hold one conversion only.
class TwoRunsOnOneFile : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        ASSERT_EQ(mkdir("d1", 0755), 0);
        ASSERT_EQ(mkdir("d2", 0755), 0);
    }
    // Starts linend in the directory `cwd` on "../f".
    RunningLinend start_in(const char* cwd, const char* option, const std::vector<std::string>& wrapper = {})
    {
        EXPECT_EQ(chdir(cwd), 0);
        std::vector<std::string> argv = wrapper;
        argv.insert(argv.end(), {LINEND_BINARY, option, "../f"});
        RunningLinend run = start_program(argv);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        return run;
    }
    // What "f" holds, by name: `original`, its conversion by -u or by -d,
    // or both in either order.
    std::string holds() const
    {
        const std::string now = read_file("f");
        const std::string u = conversion_model(original, ConversionMode::UnixToDos);
        const std::string d = conversion_model(original, ConversionMode::DosToUnix);
        return now == original ? "the original" : now == u ? "the -u conversion" : now == d ? "the -d conversion"
            : now == conversion_model(u, ConversionMode::DosToUnix) ? "-u then -d"
            : now == conversion_model(d, ConversionMode::UnixToDos) ? "-d then -u" : "something else";
    }
    // What the -u run `a` and the -d run `b` left: "" if it is one of the
    // outcomes allowed, else what is wrong.
    std::string judge(const RunResult& a, const RunResult& b) const
    {
        std::string now = holds();
        // -d undoes -u exactly, so -u then -d gives the original back.
        if (a.status == 0 && b.status == 0 && a.err.empty() && b.err.empty()
            && (now == "the original" || now == "-d then -u"))
            return "";
        return "-u exited " + std::to_string(a.status) + " (" + a.err + "), -d exited " + std::to_string(b.status)
            + " (" + b.err + "), the file holds " + now;
    }
    std::string original;
};

// Lines of both kinds: each mode changes them, and -d then -u gives
// another file than either alone (-u then -d gives the original back).
std::string mixed_line_ends(std::size_t size)
{
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line) + (line % 2 == 0 ? "\r\n" : "\n");
    return text;
}

TEST_F(TwoRunsOnOneFile, StartedTogetherEachConvertsWhatTheOtherLeft)
{
    original = mixed_line_ends(2 << 20);
    std::map<std::string, int> outcomes;
    for (int round = 0; round < 20; ++round) {
        write_file("f", original);
        RunningLinend a = start_in("d1", "-u");
        RunningLinend b = start_in("d2", "-d");
        RunResult ra = finish_linend(a), rb = finish_linend(b);
        EXPECT_EQ(judge(ra, rb), "") << "round " << round;
        ++outcomes[std::to_string(ra.status) + "/" + std::to_string(rb.status)];
        EXPECT_EQ(temp_files_under("."), std::vector<std::string>{});
    }
    for (const auto& [statuses, count] : outcomes)
        std::printf("-u/-d exited %s: %d rounds\n", statuses.c_str(), count);
}

// The tracee that strace runs: its child.
int child_of(int parent)
{
    for (int tries = 0; tries < 1000; ++tries) {
        if (DIR* d = opendir("/proc")) {
            while (struct dirent* e = readdir(d)) {
                std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
                std::size_t end = stat.rfind(')');
                int ppid = 0;
                if (end != std::string::npos && std::sscanf(stat.c_str() + end + 1, " %*c %d", &ppid) == 1
                    && ppid == parent) {
                    int child = std::atoi(e->d_name);
                    closedir(d);
                    return child;
                }
            }
            closedir(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Whether `pid` is stopped at the entry of a rename; waits up to ten
// seconds for it to get there.
bool stopped_at_rename(int pid)
{
    for (int tries = 0; tries < 1000; ++tries) {
        int number = std::atoi(read_file("/proc/" + std::to_string(pid) + "/syscall").c_str());
#ifdef SYS_rename
        if (number == SYS_rename)
            return true;
#endif
        if (number == SYS_renameat || number == SYS_renameat2)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The -u run held at a chosen step while the -d run goes all the way.
TEST_F(TwoRunsOnOneFile, OneHeldAtAChosenStepWhileTheOtherRuns)
{
    original = mixed_line_ends(4000);
    const std::string busy = "../f: Device or resource busy\n";

    // Held at its link: the temporary file name of the file's directory is
    // taken, and both runs wait for it. Once it is free, one takes it first.
    write_file("f", original);
    auto held = std::make_unique<HeldTempFile>();
    RunningLinend a = start_in("d1", "-u");
    ASSERT_TRUE(waits_for_lock(a.pid));
    RunningLinend b = start_in("d2", "-d");
    ASSERT_TRUE(waits_for_lock(b.pid));
    EXPECT_EQ(holds(), "the original") << "held at its link";
    held->release();
    RunResult ra = finish_linend(a);
    RunResult rb = finish_linend(b);
    EXPECT_EQ(judge(ra, rb), "") << "held at its link";
    held.reset();
    EXPECT_EQ(temp_files_under("."), std::vector<std::string>{});

    // Held where it has checked the file and is about to rename: the file
    // is its to put in place. The other run waits for the temporary file
    // name of the file's directory meanwhile, and then finds the file
    // replaced, and converts what is under its name: -u then -d.
    if (!quiet_shell("command -v strace")) {
        std::printf("not held at its rename: strace is not installed\n");
    } else {
        write_file("f", original);
        // LeakSanitizer cannot run under strace.
        a = start_in("d1", "-u", {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o", "/dev/null",
                                  "-e", "trace=rename,renameat,renameat2", "-e",
                                  "inject=rename,renameat,renameat2:delay_enter=1s"});
        int tracee = child_of(a.pid);
        ASSERT_TRUE(tracee > 0 && stopped_at_rename(tracee)) << "the -u run stops at its rename";
        b = start_in("d2", "-d");
        ASSERT_TRUE(waits_for_lock(b.pid)) << "the -d run waits for the held run's temporary file";
        EXPECT_EQ(holds(), "the original") << "the held run has not renamed yet";
        rb = finish_linend(b);
        ra = finish_linend(a);
        EXPECT_EQ(judge(ra, rb), "") << "held at its rename";
        EXPECT_EQ(holds(), "the original") << "held at its rename: -u then -d";
        EXPECT_EQ(temp_files_under("."), std::vector<std::string>{});
    }

    // The file locked, as a run holds it from its last check to its rename.
    write_file("f", original);
    int fd = open("f", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    a = start_in("d1", "-u");
    ra = finish_linend(a);
    close(fd);
    EXPECT_EQ(ra.status, 2) << "the file locked";
    EXPECT_EQ(ra.err, busy);
    EXPECT_EQ(holds(), "the original") << "the file locked";
    EXPECT_EQ(temp_files_under("."), std::vector<std::string>{});
}

// A file "$linend$.$$$" that a process of another user makes in the
// current directory (or links there to `link_to`), holding its lock while
// `hold` and while this lives.
class ForeignTempFile {
public:
    ForeignTempFile(const struct passwd& user, mode_t mode, bool hold, const char* link_to = nullptr)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            why = std::strerror(errno);
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(release[1]);
            char result = '+';
            int fd = -1;
            umask(0);
            if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0)
                result = 'u';
            else if (link_to != nullptr && link(link_to, TEMP_FILE_NAME) != 0)
                result = 'k';
            else if ((fd = link_to != nullptr ? open(TEMP_FILE_NAME, O_RDONLY)
                                              : open(TEMP_FILE_NAME, O_RDWR | O_CREAT | O_EXCL, mode)) < 0)
                result = 'o';
            else if (hold && flock(fd, LOCK_EX) != 0)
                result = 'l';
            if (write(ready[1], &result, 1) != 1 || result != '+')
                _exit(1);
            char c;
            (void)read(release[0], &c, 1);    // until the test closes its end
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releasing = release[1];
        char result = 0;
        if (pid < 0 || read(ready[0], &result, 1) != 1)
            result = '?';
        close(ready[0]);
        ok = result == '+';
        why = result == 'u' ? "could not become that user" : result == 'k' ? "the system refused the link"
            : result == 'o' ? "could not make the file" : result == 'l' ? "could not lock it" : "";
    }
    ~ForeignTempFile()
    {
        if (releasing >= 0)
            close(releasing);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    ForeignTempFile(const ForeignTempFile&) = delete;
    ForeignTempFile& operator=(const ForeignTempFile&) = delete;
    bool ok = false;
    std::string why;
private:
    int pid = -1;
    int releasing = -1;
};

// A shared directory, such as /tmp: world-writable and sticky, where a
// temporary file of another user's run may be found.
class SharedDirectory : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "skipped: acting as other users needs root";
        nobody = getpwnam("nobody");
        if (nobody == nullptr)
            GTEST_SKIP() << "skipped: no user nobody";
        nobody_user = *nobody;
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir("shared", 0777), 0);
        ASSERT_EQ(chmod("shared", 01777), 0);
        ASSERT_EQ(chdir("shared"), 0);
    }
    struct passwd* nobody = nullptr;
    struct passwd nobody_user {};
};

TEST_F(SharedDirectory, AnotherUsersTemporaryFileIsNeverWaitedForWithoutEnd)
{
    // A third user, neither root nor nobody, for the runs that are not root.
    struct passwd* daemon_user = getpwnam("daemon");
    bool third = daemon_user != nullptr
        && quiet_shell("setpriv --reuid=daemon --regid=daemon --clear-groups test -x " + std::string(LINEND_BINARY));
    if (!third)
        std::printf("not run as a third user: no user daemon, no setpriv, or the built program is out of its reach\n");
    const std::string temp = TEMP_FILE_NAME;
    struct Case {
        const char* what;
        mode_t mode;
        bool held;
        bool as_third_user;
        std::string err;
    };
    const Case cases[] = {
        {"held by another user, run as root", 0600, true, false, "a.txt: " + temp + ": Device or resource busy\n"},
        {"held by another user, run by a third", 0644, true, true, "a.txt: " + temp + ": Device or resource busy\n"},
        {"another user's leftover, run by a third", 0644, false, true,
         "a.txt: " + temp + ": Operation not permitted\n"},
    };
    for (const Case& c : cases) {
        if (c.as_third_user && !third)
            continue;
        write_file("a.txt", "a\r\n");
        if (c.as_third_user) {
            ASSERT_EQ(chown("a.txt", daemon_user->pw_uid, daemon_user->pw_gid), 0);
        }
        ForeignTempFile foreign(nobody_user, c.mode, c.held);
        ASSERT_TRUE(foreign.ok) << c.what << ": " << foreign.why;
        std::vector<std::string> argv{LINEND_BINARY, "-d", "a.txt"};
        if (c.as_third_user)
            argv.insert(argv.begin(), {"setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups"});
        RunningLinend run = start_program(argv);
        RunResult r;
        EXPECT_TRUE(finish_linend_within(run, 30, &r)) << c.what << ": the run never ended";
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(read_file("a.txt"), "a\r\n") << c.what;
        struct stat st {};
        EXPECT_EQ(lstat(TEMP_FILE_NAME, &st), 0) << c.what << ": the other user's file stays";
        EXPECT_EQ(st.st_uid, nobody_user.pw_uid) << c.what;
        unlink(TEMP_FILE_NAME);
    }
}

// The other user's process holds the lock of a link it made to a file of
// the running user's: the file's owner says nothing of who holds it.
TEST_F(SharedDirectory, AnotherUsersLinkToAFileOfOursIsNeverWaitedForWithoutEnd)
{
    write_file("a.txt", "a\r\n");
    write_file("mine.txt", "mine\r\n");
    ASSERT_EQ(chmod("mine.txt", 0666), 0);      // what the system asks before another user may link it
    ForeignTempFile foreign(nobody_user, 0, true, "mine.txt");
    if (!foreign.ok)
        GTEST_SKIP() << "skipped: " << foreign.why << " (fs.protected_hardlinks)";
    RunningLinend run = start_linend({"-d", "a.txt"});
    RunResult r;
    EXPECT_TRUE(finish_linend_within(run, 30, &r)) << "the run never ended";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("a.txt: " + std::string(TEMP_FILE_NAME) + ": ", 0), 0u) << r.err;
    EXPECT_EQ(read_file("a.txt"), "a\r\n");
    EXPECT_EQ(read_file("mine.txt"), "mine\r\n");
}

// Another user who may write the current directory, at work while root
// converts the files of a private directory from there: renaming a file
// of their own over the temporary file name where the directory is not
// sticky, or opening whatever is at that name for writing. No file ends
// with their bytes or as theirs; each file left as it was is reported.
TEST_F(SharedDirectory, AnotherUserAtTheTemporaryFileNameNeverGetsAPrivateFile)
{
    ASSERT_EQ(mkdir("../private", 0700), 0);
    constexpr int FILES = 500;
    enum Act { Renames, Opens, Links };
    struct Case {
        const char* what;
        mode_t mode;    // of the shared directory
        bool beside;    // the files in it, else in a private one
        Act act;
    };
    const Case cases[] = {
        {"renaming a file of their own over the name, from a current directory not sticky", 0777, false, Renames},
        {"opening what is at the name for writing, from a sticky current directory", 01777, false, Opens},
        {"renaming a file of their own over the name beside the files, not sticky", 0777, true, Renames},
        {"opening what is at the name beside the files, not sticky", 0777, true, Opens},
        {"opening what is at the name beside the files, sticky", 01777, true, Opens},
        {"linking a file of their own under the name beside the files, sticky", 01777, true, Links},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(".", c.mode), 0);
        // A file of a private directory may be open to all: only its
        // directory guards it. One beside the other user is private.
        auto file = [&](int i) { return (c.beside ? "f" : "../private/f") + std::to_string(i) + ".txt"; };
        for (int i = 0; i < FILES; ++i) {
            unlink(file(i).c_str());    // root's again, whoever had it
            write_file(file(i), dos_text(i, 100 + i * 37 % 3000));
            ASSERT_EQ(chmod(file(i).c_str(), c.beside ? 0600 : 0666), 0);
        }
        int stop[2];
        ASSERT_EQ(pipe(stop), 0);
        int other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            close(stop[1]);
            if (setgroups(0, nullptr) != 0 || setgid(nobody_user.pw_gid) != 0 || setuid(nobody_user.pw_uid) != 0)
                _exit(1);
            std::vector<int> held;
            std::vector<ino_t> inodes;
            struct pollfd done = {stop[0], POLLIN, 0};
            if (c.act == Links)
                write_file("theirs", "THEIRS\n");
            while (poll(&done, 1, 0) == 0) {
                if (c.act == Renames) {
                    int fd = open("theirs", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    if (fd >= 0 && write(fd, "THEIRS\n", 7) == 7 && close(fd) == 0)
                        (void)rename("theirs", TEMP_FILE_NAME);
                } else if (c.act == Links) {
                    if (link("theirs", TEMP_FILE_NAME) == 0)
                        (void)unlink(TEMP_FILE_NAME);
                } else if (int fd = open(TEMP_FILE_NAME, O_RDWR | O_APPEND); fd >= 0) {
                    struct stat st {};
                    if (held.size() < 900 && fstat(fd, &st) == 0 && st.st_uid != getuid()
                        && std::find(inodes.begin(), inodes.end(), st.st_ino) == inodes.end()) {
                        held.push_back(fd);
                        inodes.push_back(st.st_ino);
                    } else {
                        close(fd);
                    }
                }
            }
            // Written once the run has put every file in place.
            for (int fd : held)
                (void)write(fd, "THEIRS\n", 7);
            _exit(c.beside && !held.empty() ? 2 : 0);
        }
        close(stop[0]);
        RunningLinend run = start_linend({"-d", c.beside ? "f*.txt" : "../private/*.txt"});
        RunResult r;
        bool ended = finish_linend_within(run, 60, &r);
        close(stop[1]);
        int status = 0;
        for (int tries = 0; tries < 1000 && waitpid(other, &status, WNOHANG) == 0; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(other, &status, WNOHANG) == 0) {
            kill(other, SIGKILL);
            waitpid(other, &status, 0);
        }
        ASSERT_TRUE(ended) << c.what << ": the run never ended";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 1) << c.what << ": the other user's process failed";
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << ": the other user opened a private file of ours";
        // Where the other user may rename any entry of the files' own
        // directory, they may put a file of theirs in the place of any file
        // there: the program puts none there itself without a report.
        const bool replaceable = c.beside && (c.mode & 01000) == 0 && c.act == Renames;
        int wrong = 0, theirs = 0, left = 0, replaced = 0;
        for (int i = 0; i < FILES; ++i) {
            const std::string old = dos_text(i, 100 + i * 37 % 3000), now = read_file(file(i));
            struct stat st {};
            EXPECT_EQ(lstat(file(i).c_str(), &st), 0) << file(i);
            bool neither = now != old && now != without_cr_before_lf(old);
            bool reported = r.err.find(file(i) + ": ") != std::string::npos;
            if (neither && replaceable && reported && now == "THEIRS\n") {
                ++replaced;
                continue;
            }
            wrong += neither;
            if (neither)
                ADD_FAILURE() << c.what << ": " << file(i) << " holds " << now.size() << " bytes, old "
                              << old.size() << ", converted " << without_cr_before_lf(old).size()
                              << (now.find("THEIRS") != std::string::npos ? ", theirs among them" : "")
                              << (reported ? ", reported" : ", not reported");
            theirs += st.st_uid != 0;
            left += now == old;
        }
        EXPECT_EQ(wrong, 0) << c.what << ": files with neither their old nor their converted bytes";
        EXPECT_EQ(theirs, 0) << c.what << ": files owned by the other user";
        // Each file left as it was is reported, by its name first.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), left + replaced) << c.what << ": reports, one a file left";
        EXPECT_EQ(r.status == 0, left + replaced == 0) << c.what << ": " << r.err.substr(0, 300);
        std::printf("%s: %d files left as they were, %d replaced by theirs and reported\n", c.what, left, replaced);
        unlink("theirs");
        unlink(TEMP_FILE_NAME);
    }
}

using ConcurrentWriter = ScratchDir;

// Another program changes the file while a run holds it open: the run is
// kept waiting for the temporary file, the change is made, the run goes on.
// A file written in place is left as that program made it, and reported;
// one that another complete file took the place of, as an editor saves,
// is converted again from what its name holds, as one run after the other
// program would.
TEST_F(ConcurrentWriter, ChangeMadeDuringTheConversionIsKeptAndReported)
{
    struct Edit {
        const char* what;
        void (*make)();
        const char* after;
        const char* err;
    };
    const char* busy = "f: Device or resource busy\n";
    const Edit edits[] = {
        {"append", [] { int fd = open("f", O_WRONLY | O_APPEND); ASSERT_EQ(write(fd, "c\n", 2), 2); close(fd); },
         "a\nb\nc\n", busy},
        {"overwrite", [] { int fd = open("f", O_WRONLY); ASSERT_EQ(write(fd, "X", 1), 1); close(fd); },
         "X\nb\n", busy},
        {"truncate", [] { ASSERT_EQ(truncate("f", 2), 0); }, "a\n", busy},
        {"replace", [] { write_file("g", "new\n"); ASSERT_EQ(rename("g", "f"), 0); }, "new\r\n", ""},
    };
    for (const Edit& edit : edits) {
        write_file("f", "a\nb\n");
        HeldTempFile held;
        RunningLinend run = start_linend({"-u", "f"});
        ASSERT_TRUE(waits_for_lock(run.pid)) << edit.what;
        edit.make();
        held.release();
        RunResult r = finish_linend(run);
        EXPECT_EQ(r.status, edit.err[0] != '\0' ? 2 : 0) << edit.what;
        EXPECT_EQ(r.err, edit.err) << edit.what;
        EXPECT_EQ(read_file("f"), edit.after) << edit.what;
        EXPECT_FALSE(exists(TEMP_FILE_NAME)) << edit.what;
    }
}

class AppendingWriter : public LoopMounts {};

// What the appender shares with the test: a line's number is set in
// `landed` once it is in the file by the file's name, the name leading,
// just after the write, to the file the line was written to.
struct Appends {
    static constexpr int MOST = 100000;
    volatile int stop;
    volatile int written;
    volatile unsigned char landed[MOST];
};

// The appender's process, stopped and waited for at the latest when the
// test leaves its scope.
struct Appender {
    Appends* appends = nullptr;
    pid_t pid = -1;
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;
    explicit Appender(Appends* shared) : appends(shared) {}
    ~Appender() { stop(); }
    void stop()
    {
        if (pid > 0) {
            appends->stop = 1;
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// Another program appends a line to a file by its name every two
// milliseconds, opening it anew each time, while runs convert it one after
// another, on ext4, XFS, btrfs and tmpfs: every line that landed is in the
// file at the end. A run may find the file busy; none may put in its place
// a conversion without a line that landed in it meanwhile.
TEST_F(AppendingWriter, NoLineThatLandedIsLost)
{
    constexpr int RUNS = 500;       // on each file system
    struct Place {
        const char* type;
        int megabytes;
    };
    const Place places[] = {{"ext4", 64}, {"xfs", 320}, {"btrfs", 160}, {"tmpfs", 0}};
    auto* appends = static_cast<Appends*>(
        mmap(nullptr, sizeof(Appends), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(appends, MAP_FAILED);
    std::vector<std::unique_ptr<TmpfsMount>> tmpfs;
    int places_run = 0;
    for (const Place& place : places) {
        const std::string where = std::string("on-") + place.type;
        if (place.megabytes == 0) {
            tmpfs.push_back(std::make_unique<TmpfsMount>(dir + "/" + where, "size=16m"));
            if (!tmpfs.back()->mounted()) {
                std::printf("%s: skipped, no tmpfs could be mounted (%s)\n", place.type, tmpfs.back()->why().c_str());
                continue;
            }
        } else if (!mount_image(place.type, place.megabytes, where)) {
            std::printf("%s: skipped (%s)\n", place.type, why.c_str());
            continue;
        }
        ++places_run;
        const std::string file = where + "/log.txt";
        write_file(file, "first line\n");
        appends->stop = 0;
        appends->written = 0;
        for (volatile unsigned char& line : appends->landed)
            line = 0;
        Appender appender(appends);
        appender.pid = fork();
        ASSERT_GE(appender.pid, 0);
        if (appender.pid == 0) {
            for (int n = 0; n < Appends::MOST && !appends->stop; ++n) {
                const std::string line = "line " + std::to_string(n) + "\n";
                const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (fd >= 0) {
                    struct stat written_to {}, named {};
                    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())
                        && fstat(fd, &written_to) == 0 && stat(file.c_str(), &named) == 0
                        && written_to.st_dev == named.st_dev && written_to.st_ino == named.st_ino)
                        appends->landed[n] = 1;
                    close(fd);
                }
                appends->written = n + 1;
                usleep(2000);
            }
            _exit(0);
        }
        int converted = 0, busy = 0, other = 0;
        std::string first_other;
        for (int run = 0; run < RUNS; ++run) {
            // -d where the runs before left CR LF, -u where they did not:
            // the lines the appender adds have LF alone, so that each run
            // has something to change, and the file stays small.
            const bool dos = read_file(file).find('\r') != std::string::npos;
            RunningLinend linend = start_linend({dos ? "-d" : "-u", file});
            RunResult r;
            // Waited for without the pauses of finish_linend_within, which
            // would stretch each run; a minute at most all the same.
            for (int tick = 0; linend.pid > 0 && still_running(linend.pid) && tick < 600000; ++tick)
                usleep(100);
            if (still_running(linend.pid))
                kill(linend.pid, SIGKILL);
            r = finish_linend(linend);
            if (r.status == 0 && r.err.empty())
                ++converted;
            else if (r.status == 2 && r.err == file + ": Device or resource busy\n")
                ++busy;
            else if (other++ == 0)
                first_other = "status " + std::to_string(r.status) + ": " + r.err.substr(0, 300);
        }
        appender.stop();

        // The lines in the file by their text, whatever CRs the runs put
        // before their LFs.
        std::set<std::string> lines;
        std::string text = read_file(file), line;
        for (char c : text) {
            if (c == '\n') {
                lines.insert(line);
                line.clear();
            } else if (c != '\r') {
                line += c;
            }
        }
        int landed = 0, lost = 0;
        std::string first_lost;
        for (int n = 0; n < appends->written; ++n) {
            if (!appends->landed[n])
                continue;
            ++landed;
            if (lines.count("line " + std::to_string(n)) == 0 && lost++ == 0)
                first_lost = "line " + std::to_string(n);
        }
        EXPECT_EQ(lost, 0) << place.type << ": lines lost of " << landed << " that landed, the first " << first_lost;
        EXPECT_EQ(lines.count("first line"), 1u) << place.type;
        EXPECT_EQ(other, 0) << place.type << ": runs that neither converted the file nor found it busy, the first "
                            << first_other;
        std::vector<std::string> left = names_in(where);
        std::erase(left, "lost+found");
        EXPECT_EQ(left, (std::vector<std::string>{"log.txt"})) << place.type;
        std::printf("%s: %d runs converted the file, %d found it busy, %d neither; %d lines written, %d landed, "
                    "%d of them lost\n",
                    place.type, converted, busy, other, appends->written, landed, lost);
    }
    munmap(appends, sizeof(Appends));
    if (places_run == 0)
        GTEST_SKIP() << "skipped: no file system could be mounted (" << why << ")";
}

} // namespace
