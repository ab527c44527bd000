// Wildcard file arguments: what the expansion makes of a vector, the
// directory search behind it, and the start-up's exempt mark.
#include "support.h"

#include "cli/cli.h"
#include "failing_readdir.h"
#include "platform/code_page.h"
#include "platform/dir_search.h"
#include "platform/path.h"
#include "platform/startup.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Names = std::vector<std::string>;

// Fixture for the expansion tests. The lead byte table and `readdir_fault` are state of the whole
// process, so SetUp puts both back to nothing: with a table of zeros no byte is a lead byte, and a
// test that installs its own table leaves none of it to the next test here.
class Wildcards : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        unsigned char none[256] = {};
        set_lead_byte_table(none);
        readdir_fault = ReaddirFault();
    }
    // The fault goes before the directory does: removing the scratch directory means listing it,
    // and `readdir_fault` may still point to a vector local to the test that has just ended.
    void TearDown() override
    {
        readdir_fault = ReaddirFault();
        ScratchDir::TearDown();
    }
    void touch(const std::string& name) { write_file(name, "x\r\n"); }
    // Expands in place, so `args.argc` and `args.argv` describe the new vector afterwards. The
    // returned names leave out the program's name and the flag bytes; a name at index i here is
    // `args.argv[i + 1]`.
    Names expand(FlaggedArgs& args)
    {
        expand_wildcards(args.argc, args.argv);
        return FlaggedArgs::strings(args.argc, args.argv);
    }
};

TEST_F(Wildcards, NoCandidateLeavesTheVectorAndItsStorageAlone)
{
    touch("a.txt");
    // Arguments with wildcards that are exempt count as no candidate.
    FlaggedArgs args{"-d", "a.txt", "b.txt", "\x01*.txt", "\x02?.txt"};
    char** before = args.argv;
    expand_wildcards(args.argc, args.argv);
    // The pointer itself is compared, not the strings: with nothing to expand, no new vector may
    // be made. The count is five arguments and the program's name.
    EXPECT_EQ(args.argv, before);
    EXPECT_EQ(args.argc, 6);
}

TEST_F(Wildcards, APatternIsToldBeforeTheExpansion)
{
    // The program's name and the exempt arguments are none; the option's place is one.
    FlaggedArgs none{"-d", "a.txt", "\x01*.txt", "\x02?.txt"};
    EXPECT_FALSE(has_patterns(none.argc, none.argv));
    FlaggedArgs named{"-d", "a.txt"};
    // Puts a wildcard into the program's name, which must not be taken for a pattern.
    named.argv[0][0] = '*';
    EXPECT_FALSE(has_patterns(named.argc, named.argv));
    FlaggedArgs pattern{"-d", "a.txt", "*.txt"};
    EXPECT_TRUE(has_patterns(pattern.argc, pattern.argv));
    FlaggedArgs option{"-?", "a.txt"};
    EXPECT_TRUE(has_patterns(option.argc, option.argv));
}

// Each pattern is expanded on its own, so a file that several patterns match comes up once for
// each. The order is that of bytes: 'B' (0x42) sorts before 'a' (0x61), and "a.c" before "ab.c",
// as '.' (0x2E) is below 'b'. b.txt and a.txt do not exist here: an argument without wildcards
// passes through without being looked up.
TEST_F(Wildcards, PatternsAreReplacedInPlaceByTheirMatchesInByteOrder)
{
    for (const char* name : {"b.c", "a.c", "B.c", "ab.c", "x.h"})
        touch(name);
    FlaggedArgs args{"-d", "b.txt", "*.c", "a.txt", "?.c", "*.c"};
    EXPECT_EQ(expand(args), (Names{"-d", "b.txt", "B.c", "a.c", "ab.c", "b.c", "a.txt", "B.c", "a.c",
                                    "b.c", "B.c", "a.c", "ab.c", "b.c"}));
    // Indices into the new vector, the program's name being 0: 3 to 6 come from the first "*.c", 7
    // is a.txt as typed, 8 to 10 come from "?.c", and the last "*.c" starts at 11.
    for (int i : {3, 4, 5, 6, 8, 9, 10, 11, 12, 13})
        EXPECT_EQ(arg_flags(args.argv[i]), ARG_FLAGS_GENERATED) << args.argv[i];
    EXPECT_EQ(args.argv[2], args.original[2]) << "an argument copied unchanged keeps its string";
    // a.txt was argument 4 and has moved to 7, since "*.c" before it became four names; its string
    // is still the same one.
    EXPECT_EQ(args.argv[7], args.original[4]);
}

TEST_F(Wildcards, PatternsThatFindNothingStayAsTyped)
{
    ASSERT_EQ(mkdir("empty", 0755), 0);
    touch("a.txt");
    FlaggedArgs args{"-d", "*.xyz", "nodir/*.c", "*/a.txt", "empty/*.txt", "a.txt"};
    EXPECT_EQ(expand(args), (Names{"-d", "*.xyz", "nodir/*.c", "*/a.txt", "empty/*.txt", "a.txt"}));
}

TEST_F(Wildcards, DotAndDotDotAreFoundButNeverTakenSoTheirPatternGoes)
{
    ASSERT_EQ(mkdir("empty", 0755), 0);
    ASSERT_EQ(mkdir("dots", 0755), 0);
    touch("dots/.hidden");
    ASSERT_EQ(mkdir("one", 0755), 0);
    touch("one/a");
    const std::pair<const char*, Names> cases[] = {
        {"empty/*", {}},
        {"empty/?", {}},                // "."
        {"empty/??", {}},               // ".."
        {"empty/.*", {}},
        {"empty/*.*", {}},
        {"empty/*.txt", {"empty/*.txt"}},
        {"dots/*", {}},                 // a dot file stays hidden
        {"dots/.*", {"dots/.hidden"}},
        {"one/*", {"one/a"}},
        {"one/?", {"one/a"}},
    };
    for (const auto& [pattern, expected] : cases) {
        FlaggedArgs args{"-d", pattern, "x"};
        Names want{"-d"};
        want.insert(want.end(), expected.begin(), expected.end());
        want.push_back("x");
        EXPECT_EQ(expand(args), want) << pattern;
        EXPECT_EQ(args.argc, static_cast<int>(want.size()) + 1) << pattern;
    }
    RunResult r = run_linend({"-d", "empty/*", "one/*"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("one/a"), "x\n");
}

// A star also matches no bytes at all, so "*b*" finds "b" and "***" finds what "*" would. "?"
// matches "." as well, which is dropped, and leaves "b".
TEST_F(Wildcards, MatchingRules)
{
    for (const char* name : {"[a].txt", "a\\b.txt", "A.TXT", "a.txt", ".hidden.txt", "ab", "abc", "b", ".."})
        if (std::string(name) != "..")
            touch(name);
    ASSERT_EQ(mkdir("dir.txt", 0755), 0);
    const std::pair<const char*, Names> cases[] = {
        {"*.txt", {"[a].txt", "a.txt", "a\\b.txt", "dir.txt"}},   // case-sensitive, hidden left out, directories found
        {"[a]*", {"[a].txt"}},                                  // brackets are ordinary bytes
        {"a\\*", {"a\\b.txt"}},                                 // so is a backslash
        {"?", {"b"}},
        {"a??", {"abc"}},
        {"a*c", {"abc"}},
        {"*.TXT", {"A.TXT"}},
        {".*.txt", {".hidden.txt"}},
        {"*b*", {"a\\b.txt", "ab", "abc", "b"}},
        {"***", {"A.TXT", "[a].txt", "a.txt", "a\\b.txt", "ab", "abc", "b", "dir.txt"}},
    };
    for (const auto& [pattern, expected] : cases) {
        FlaggedArgs args{"-d", pattern};
        Names want{"-d"};
        want.insert(want.end(), expected.begin(), expected.end());
        EXPECT_EQ(expand(args), want) << pattern;
    }
}

// What stands before the last component is copied byte for byte, doubled slashes and a leading
// "./" included; the search supplies the last component alone.
TEST_F(Wildcards, DirectoryPartIsKeptAsTyped)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(mkdir("sub/deeper", 0755), 0);
    touch("sub/one.txt");
    touch("sub/two.txt");
    touch("sub/.dot");
    FlaggedArgs args{"-d", "sub/*.txt", "./sub//*.txt", "sub/.*", (dir + "/sub/t*").c_str()};
    EXPECT_EQ(expand(args), (Names{"-d", "sub/one.txt", "sub/two.txt", "./sub//one.txt", "./sub//two.txt",
                                    "sub/.dot", dir + "/sub/two.txt"}));
}

// The first argument is expanded like the others, before it is read as an option. "-?" matches no
// file at first and stays; once a file named "-d" exists, the pattern turns into that option.
TEST_F(Wildcards, TheOptionPositionTakesPart)
{
    touch("a.txt");
    {
        FlaggedArgs args{"-?", "a.txt"};
        EXPECT_EQ(expand(args), (Names{"-?", "a.txt"}));
    }
    touch("-d");
    FlaggedArgs args{"-?", "a.txt"};
    EXPECT_EQ(expand(args), (Names{"-d", "a.txt"}));
}

TEST_F(Wildcards, ManyNamesGrowTheVector)
{
    const int count = 10050;
    // Five digits with leading zeros make byte order the same as number order, which the checks by
    // index below depend on. Each file is closed at once, as ten thousand open descriptors could
    // pass the process's limit.
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d", i);
        int fd = open(name, O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    FlaggedArgs args{"-d", "f0000?", "f*"};
    Names names = expand(args);
    // The program's name and "-d" are 2, "f0000?" gives f00000 to f00009, and "f*" gives all 10050
    // names, those ten again among them: 10062. In `names`, which lacks the program's name, the
    // second pattern's matches therefore start at 11.
    ASSERT_EQ(args.argc, 2 + 10 + count);
    EXPECT_EQ(names[1], "f00000");
    EXPECT_EQ(names[10], "f00009");
    EXPECT_EQ(names[11], "f00000");
    EXPECT_EQ(names.back(), "f10049");
}

TEST_F(Wildcards, LongPathsAreNeverCutShort)
{
    std::string deep = "d";
    // Grows by 21 bytes a round, from 1 to 253. With a slash and the 34 bytes of `name` the path
    // is 288 bytes, more than a buffer of 256 would hold, while each component stays short enough
    // for the file system.
    while (deep.size() < 240)
        deep += "/" + std::string(20, 'd');
    ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
    std::string name = std::string(30, 'n') + ".txt";
    touch(deep + "/" + name);
    touch(deep + "/short");
    FlaggedArgs args{"-d", deep + "/*"};
    EXPECT_EQ(expand(args), (Names{"-d", deep + "/" + name, deep + "/short"}));
}

TEST_F(Wildcards, EverySlashEndsAComponentAsTheSystemSplitsPaths)
{
    unsigned char table[256] = {};
    for (int b = 0x81; b <= 0xFE; ++b)
        table[b] = 1;
    set_lead_byte_table(table);
    // No double-byte character set has '/' as a second byte.
    const std::pair<const char*, std::size_t> cases[] = {
        {"ab/\x81/c/\x81", 7},
        {"\xe6\x97\xa5/*.txt", 4},    // a UTF-8 character whose last byte is a GBK lead byte
        {"\x83/x", 2},
        {"\x81\x81/z", 3},
        {"x/y", 2},
        {"a/\x81", 2},                 // a lead byte at the end is a byte of its own
        {"a\\b", 0},                   // '\\' is no separator here
        {"", 0},
    };
    for (auto [path, expected] : cases)
        EXPECT_EQ(last_component(path) - path, static_cast<std::ptrdiff_t>(expected)) << path;
}

// Each directory's name ends in a lead byte, right before the slash. The notes.txt at the top has
// the same name as those inside, so a result that lost its directory part would still name an
// existing file.
TEST_F(Wildcards, NamesAreComposedWithTheDirectoryTheSearchRead)
{
    unsigned char table[256] = {};
    for (int b = 0x81; b <= 0xFE; ++b)
        table[b] = 1;
    set_lead_byte_table(table);
    for (const char* directory : {"\xe6\x97\xa5", "\x83", "a\xa5"}) {
        ASSERT_EQ(mkdir(directory, 0755), 0);
        touch(std::string(directory) + "/notes.txt");
    }
    touch("notes.txt");
    FlaggedArgs args{"-d", "\xe6\x97\xa5/*.txt", "\x83/*", "a\xa5/n*"};
    EXPECT_EQ(expand(args), (Names{"-d", "\xe6\x97\xa5/notes.txt", "\x83/notes.txt", "a\xa5/notes.txt"}));
}

// The program under a double-byte locale: the directory it lists is the
// one whose files it converts.
TEST_F(Wildcards, BuiltProgramConvertsTheFilesOfTheDirectoryItListedInADoubleByteLocale)
{
    // `charmap` and `source` are what localedef takes with -f and -i; `directory` ends in a byte
    // that is a lead byte in that character set.
    struct Case {
        const char* locale;
        const char* charmap;
        const char* source;
        const char* directory;
    };
    const Case cases[] = {
        {"zh_CN.GBK", "GBK", "zh_CN", "\xe6\x97\xa5"},   // the UTF-8 bytes of a CJK character
        {"ja_JP.SJIS", "SHIFT_JIS", "ja_JP", "\x83"},
    };
    int made = 0;
    for (const Case& c : cases) {
        // Debian's locales package makes them; Shift-JIS with a warning
        // that it is no superset of ASCII, and a status to match.
        std::string locale = dir + "/locales/" + c.locale;
        int made_status = system(("mkdir -p " + dir + "/locales && localedef -f " + c.charmap + " -i " + c.source
                                  + " " + locale + " >/dev/null 2>&1").c_str());
        (void)made_status;
        if (!exists(locale + "/LC_CTYPE")) {
            std::printf("skipped %s: localedef could not make it\n", c.locale);
            continue;
        }
        ++made;
        ASSERT_EQ(mkdir(c.directory, 0755), 0);
        write_file(std::string(c.directory) + "/notes.txt", "in\r\n");
        write_file("notes.txt", "top\r\n");
        // The program started below inherits these variables; LOCPATH has the C library look for
        // locales in the scratch directory. They are unset before the checks, so that nothing
        // later in this process runs under them.
        setenv("LOCPATH", (dir + "/locales").c_str(), 1);
        setenv("LC_ALL", c.locale, 1);
        RunResult r = run_linend({"-d", std::string(c.directory) + "/*.txt"});
        unsetenv("LC_ALL");
        unsetenv("LOCPATH");
        EXPECT_EQ(r.status, 0) << c.locale << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.locale;
        EXPECT_EQ(read_file(std::string(c.directory) + "/notes.txt"), "in\n") << c.locale;
        // This file would be the one converted if the directory part were lost between listing and
        // opening.
        EXPECT_EQ(read_file("notes.txt"), "top\r\n") << c.locale << ": a file of another directory";
    }
    if (made == 0)
        GTEST_SKIP() << "skipped: localedef could make no double-byte locale";
}

// One record serves several searches in turn, each begun after the one before it has reached its
// end. Finding nothing is `End`, not `Failed`, and LetterCase::Any changes what matches but not
// how the name is spelt.
TEST_F(Wildcards, SearchReleasesItsStateAtTheEnd)
{
    touch("a1");
    touch("a2");
    SearchRecord record;
    Error failure;
    ASSERT_EQ(dir_search_first("a*", SEARCH_DIRECTORIES, LetterCase::Exact, &record, &failure), SearchStep::Entry);
    EXPECT_STREQ(record.name, "a1");
    ASSERT_EQ(dir_search_next(&record, &failure), SearchStep::Entry);
    EXPECT_STREQ(record.name, "a2");
    EXPECT_EQ(dir_search_next(&record, &failure), SearchStep::End);
    EXPECT_EQ(dir_search_next(&record, &failure), SearchStep::End) << "a search that ended stays ended";
    EXPECT_EQ(dir_search_first("nothing*", SEARCH_DIRECTORIES, LetterCase::Exact, &record, &failure), SearchStep::End);
    EXPECT_EQ(dir_search_first("A*", SEARCH_DIRECTORIES, LetterCase::Exact, &record, &failure), SearchStep::End);
    ASSERT_EQ(dir_search_first("A*", SEARCH_DIRECTORIES, LetterCase::Any, &record, &failure), SearchStep::Entry);
    EXPECT_STREQ(record.name, "a1") << "delivered as stored";
    ASSERT_EQ(dir_search_next(&record, &failure), SearchStep::Entry);
    EXPECT_EQ(dir_search_next(&record, &failure), SearchStep::End);
}

// The names found before the error must still be delivered, in byte order, and only then comes
// `Failed` with the error's number. ENOENT is among the errors so that it cannot pass for a plain
// end of the search.
TEST_F(Wildcards, DirectoryReadThatFailsOnTheWayEndsTheSearchAfterItsNames)
{
    for (const char* name : {"a1", "a2", "a3", "a4", "b"})
        touch(name);
    // Seven entries with "." and "..": the last case reads them all and
    // fails where the end would be.
    const std::pair<int, int> cases[] = {{0, EIO}, {3, ENOENT}, {5, EOVERFLOW}, {7, EIO}};
    for (auto [after, error] : cases) {
        std::vector<std::string> read;
        // Lets `after` entries through, noting them in `read`, then fails with `error`. The order
        // in which a directory lists its entries is not fixed, so the expected names are worked
        // out from `read` and not written down here.
        readdir_fault = ReaddirFault{true, after, error, 0, &read};
        SearchRecord record;
        Error failure;
        Names found;
        SearchStep step = dir_search_first("a*", SEARCH_DIRECTORIES, LetterCase::Exact, &record, &failure);
        for (; step == SearchStep::Entry; step = dir_search_next(&record, &failure))
            found.push_back(record.name);
        int step_error = failure.number;
        // Disarmed before the round ends, because `read` is local to it.
        readdir_fault.armed = false;
        Names expected;
        for (const std::string& name : read)
            if (name[0] == 'a')
                expected.push_back(name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << "after " << after;
        EXPECT_EQ(step, SearchStep::Failed) << "after " << after;
        EXPECT_EQ(step_error, error) << "after " << after;
    }
}

// With "." and ".." the directory has nine entries. At 4, between one and four of the six "a"
// names have been read, so some files must be converted and others left; at 8 a single entry is
// missing.
TEST_F(Wildcards, DirectoryReadThatFailsOnTheWayIsReportedOnceAndFailsTheRun)
{
    const Names files{"a1", "a2", "a3", "a4", "a5", "a6", "b"};
    for (int after : {0, 4, 8}) {
        // Written anew each round, as the round before converted some of them.
        for (const std::string& name : files)
            write_file(name, "x\r\n");
        std::vector<std::string> read;
        readdir_fault = ReaddirFault{true, after, EIO, 0, &read};
        FlaggedArgs args{"-d", "b", "a*"};
        ::testing::internal::CaptureStderr();
        // Runs the program's main function inside the test, since the fault is set in this process
        // and a program started separately would not meet it.
        int status = linend_main(args.argc, args.argv);
        std::string err = ::testing::internal::GetCapturedStderr();
        readdir_fault.armed = false;
        EXPECT_EQ(status, 2) << "after " << after;
        // A read that fails before the first entry is a search that never
        // started: the pattern stays as typed, and cannot be opened.
        EXPECT_EQ(err, after == 0 ? "a*: No such file or directory\n" : "a*: Input/output error\n")
            << "after " << after;
        EXPECT_EQ(read_file("b"), "x\n");
        for (const std::string& name : files)
            if (name[0] == 'a') {
                bool was_read = std::find(read.begin(), read.end(), name) != read.end();
                EXPECT_EQ(read_file(name), was_read ? "x\n" : "x\r\n") << name << ", after " << after;
            }
    }
    // The same command when the directory reads to its end.
    for (const std::string& name : files)
        write_file(name, "x\r\n");
    RunResult r = run_linend({"-d", "b", "a*"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("a6"), "x\n");
}

// "a*b.txt" is the name of an existing file, so its star is taken literally and it gets the exempt
// mark. No file is called "*.txt", so that one stays a pattern, and c.txt has no wildcard to
// exempt.
TEST_F(Wildcards, StartUpExemptsNamesTheShellProduced)
{
    touch("a*b.txt");
    std::string program = "linend", option = "-u", literal = "a*b.txt", pattern = "*.txt", plain = "c.txt";
    char* raw[] = {program.data(), option.data(), literal.data(), pattern.data(), plain.data(), nullptr};
    int argc = 5;
    char** argv = raw;
    start_up(argc, argv);
    ASSERT_EQ(argc, 5);
    EXPECT_EQ(FlaggedArgs::strings(argc, argv), (Names{"-u", "a*b.txt", "*.txt", "c.txt"}));
    EXPECT_EQ(arg_flags(argv[2]), ARG_FLAGS_EXEMPT);
    EXPECT_EQ(arg_flags(argv[3]), 0);
    EXPECT_EQ(arg_flags(argv[4]), 0);
}

TEST_F(Wildcards, BuiltProgramExpandsAQuotedPatternOnce)
{
    // As after a shell expanded a*b.txt: the name it produced is not expanded again.
    touch("a*b.txt");
    touch("aXb.txt");
    touch("other.txt");
    write_file("keep.dat", "k\n");
    // -u puts a CR before each LF even where there is one, so the CRs count the conversions.
    // Expanding "a*b.txt" again would match aXb.txt too, which is also an argument of its own, and
    // would leave it with three CRs instead of two. "none*" fails alone: the files beside it are
    // still converted.
    RunResult r = run_linend({"-u", "a*b.txt", "aXb.txt", "*.dat", "none*"});
    EXPECT_EQ(r.err, "none*: No such file or directory\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file("a*b.txt"), "x\r\r\n");
    EXPECT_EQ(read_file("aXb.txt"), "x\r\r\n");
    EXPECT_EQ(read_file("other.txt"), "x\r\n");
    EXPECT_EQ(read_file("keep.dat"), "k\r\n");
    r = run_linend({"-d", "*.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    // -d takes one CR from before the LF: the two files that -u changed go from two CRs back to
    // one, and other.txt, which that run did not touch, goes from one to none.
    for (const char* name : {"a*b.txt", "aXb.txt", "other.txt"})
        EXPECT_EQ(read_file(name), name == std::string("other.txt") ? "x\n" : "x\r\n") << name;
}

} // namespace
