// Wildcard file arguments: what the expansion makes of a vector, the
// directory search behind it, and the start-up's exempt mark.
#include "support.h"

#include "cli/cli.h"
#include "platform/code_page.h"
#include "platform/dir_search.h"
#include "platform/startup.h"

#include <clocale>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Names = std::vector<std::string>;

class Wildcards : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        unsigned char none[256] = {};
        set_lead_byte_table(none);
    }
    void touch(const std::string& name) { write_file(name, "x\r\n"); }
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
    EXPECT_EQ(args.argv, before);
    EXPECT_EQ(args.argc, 6);
}

TEST_F(Wildcards, PatternsAreReplacedInPlaceByTheirMatchesInByteOrder)
{
    for (const char* name : {"b.c", "a.c", "B.c", "ab.c", "x.h"})
        touch(name);
    FlaggedArgs args{"-d", "b.txt", "*.c", "a.txt", "?.c", "*.c"};
    EXPECT_EQ(expand(args), (Names{"-d", "b.txt", "B.c", "a.c", "ab.c", "b.c", "a.txt", "B.c", "a.c",
                                    "b.c", "B.c", "a.c", "ab.c", "b.c"}));
    for (int i : {3, 4, 5, 6, 8, 9, 10, 11, 12, 13})
        EXPECT_EQ(arg_flags(args.argv[i]), ARG_FLAGS_GENERATED) << args.argv[i];
    EXPECT_EQ(args.argv[2], args.original[2]) << "an argument copied unchanged keeps its string";
    EXPECT_EQ(args.argv[7], args.original[4]);
}

TEST_F(Wildcards, PatternsThatFindNothingStayAsTyped)
{
    ASSERT_EQ(mkdir("empty", 0755), 0);
    touch("a.txt");
    FlaggedArgs args{"-d", "*.xyz", "nodir/*.c", "*/a.txt", "empty/.*", "empty/*", "a.txt"};
    // empty/.* finds only . and .., which are skipped: the argument goes.
    EXPECT_EQ(expand(args), (Names{"-d", "*.xyz", "nodir/*.c", "*/a.txt", "empty/*", "a.txt"}));
}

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
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d", i);
        int fd = open(name, O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    FlaggedArgs args{"-d", "f0000?", "f*"};
    Names names = expand(args);
    ASSERT_EQ(args.argc, 2 + 10 + count);
    EXPECT_EQ(names[1], "f00000");
    EXPECT_EQ(names[10], "f00009");
    EXPECT_EQ(names[11], "f00000");
    EXPECT_EQ(names.back(), "f10049");
}

TEST_F(Wildcards, LongPathsAreNeverCutShort)
{
    std::string deep = "d";
    while (deep.size() < 240)
        deep += "/" + std::string(20, 'd');
    ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
    std::string name = std::string(30, 'n') + ".txt";
    touch(deep + "/" + name);
    touch(deep + "/short");
    FlaggedArgs args{"-d", deep + "/*"};
    EXPECT_EQ(expand(args), (Names{"-d", deep + "/" + name, deep + "/short"}));
}

TEST_F(Wildcards, SecondByteOfADoubleByteCharacterIsNoSeparator)
{
    unsigned char table[256] = {};
    table[0x81] = 1;
    set_lead_byte_table(table);
    char path[] = "ab/\x81/c/\x81";   // "\x81/" is one character
    EXPECT_EQ(file_name_part(path), path + 7);
    char plain[] = "x/y";
    EXPECT_EQ(file_name_part(plain), plain + 2);
    char trailing[] = "a/\x81";       // a lead byte before the end ends the scan
    EXPECT_EQ(file_name_part(trailing), trailing + 2);
}

TEST_F(Wildcards, LeadByteTableComesFromTheLocale)
{
    auto load_with = [](const char* locale) {
        setenv("LC_ALL", locale, 1);
        load_code_page();
        unsetenv("LC_ALL");
        return std::vector<unsigned char>(lead_byte_table(), lead_byte_table() + 256);
    };
    EXPECT_EQ(load_with("C.UTF-8"), std::vector<unsigned char>(256, 0));
    EXPECT_EQ(load_with("C"), std::vector<unsigned char>(256, 0));
    // A double-byte character set, made for the test (Debian's locales package).
    bool made = system(("localedef -f GBK -i zh_CN " + dir + "/zh_CN.GBK >/dev/null 2>&1").c_str()) == 0;
    if (!made) {
        std::setlocale(LC_CTYPE, "C");
        GTEST_SKIP() << "skipped the GBK half: localedef could not make a GBK locale";
    }
    setenv("LOCPATH", dir.c_str(), 1);
    std::vector<unsigned char> gbk = load_with("zh_CN.GBK");
    unsetenv("LOCPATH");
    std::setlocale(LC_CTYPE, "C");
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(gbk[b] != 0, b >= 0x81 && b <= 0xFE) << "byte " << b;
}

TEST_F(Wildcards, LowerCaseMapComesFromTheLocale)
{
    // A single-byte character set with letters above 0x7F, made for the test.
    if (system(("localedef -f ISO-8859-1 -i de_DE " + dir + "/de_DE.ISO-8859-1 >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "skipped: localedef could not make an ISO-8859-1 locale";
    setenv("LOCPATH", dir.c_str(), 1);
    setenv("LC_ALL", "de_DE.ISO-8859-1", 1);
    load_code_page();
    unsetenv("LC_ALL");
    unsetenv("LOCPATH");
    build_lower_case_map();
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(LOWER_CASE_MAP[0xC9], 0xE9);   // E with acute
    EXPECT_EQ(LOWER_CASE_MAP[0xDC], 0xFC);   // U with diaeresis
    EXPECT_EQ(LOWER_CASE_MAP['Q'], 'q');
    EXPECT_EQ(LOWER_CASE_MAP[0xDF], 0xDF);   // sharp s has no upper-case byte
    EXPECT_EQ(std::vector<unsigned char>(lead_byte_table(), lead_byte_table() + 256),
              std::vector<unsigned char>(256, 0));
    load_code_page();
    build_lower_case_map();
}

TEST_F(Wildcards, SearchReleasesItsStateAtTheEnd)
{
    touch("a1");
    touch("a2");
    SearchRecord record;
    ASSERT_EQ(dir_search_first("a*", SEARCH_DIRECTORIES, &record), 0);
    EXPECT_STREQ(record.name, "a1");
    ASSERT_EQ(dir_search_next(&record), 0);
    EXPECT_STREQ(record.name, "a2");
    EXPECT_NE(dir_search_next(&record), 0);
    EXPECT_NE(dir_search_next(&record), 0) << "a search that ended stays ended";
    EXPECT_NE(dir_search_first("nothing*", SEARCH_DIRECTORIES, &record), 0);
}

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
    RunResult r = run_linend({"-u", "a*b.txt", "aXb.txt", "*.dat", "none*"});
    EXPECT_EQ(r.err, "none*: No such file or directory\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file("a*b.txt"), "x\r\r\n");
    EXPECT_EQ(read_file("aXb.txt"), "x\r\r\n");
    EXPECT_EQ(read_file("other.txt"), "x\r\n");
    EXPECT_EQ(read_file("keep.dat"), "k\r\n");
    r = run_linend({"-d", "*.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : {"a*b.txt", "aXb.txt", "other.txt"})
        EXPECT_EQ(read_file(name), name == std::string("other.txt") ? "x\n" : "x\r\n") << name;
}

} // namespace
