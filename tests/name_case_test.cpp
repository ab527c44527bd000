// Letter case: the tables of the user's character set, and names on FAT
// and CD file systems, with file system answers the test gives and a real
// directory search, then on a real FAT file system.
#include "support.h"

#include "cli/cli.h"
#include "fake_drive.h"
#include "platform/code_page.h"

#include <filesystem>
#include <set>

#ifndef _WIN32
#include <algorithm>
#include <clocale>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using Names = std::vector<std::string>;

// A drive number of the test's own, for the directory "Sub/". It has to differ from
// fake_drives.current, since tests give the two different file systems at once.
constexpr DriveId SUB = 1;

class NameCase : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        fake_drives = FakeDrives();
        unsigned char none[256] = {};
        set_lead_byte_table(none);
        unsigned char upper[256];
        for (int c = 0; c < 256; ++c)
            upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        set_upper_case_table(upper);
        set_code_page_characters(nullptr);
        build_lower_case_map();
        ASSERT_TRUE(std::filesystem::create_directory("Sub"));
        for (const char* name : {"Sub/README.TXT", "Sub/NOTES.TXT", "TOP.TXT"})
            write_file(name, "x");
        fake_drives.directories["Sub/"] = SUB;
    }
    Names expand(std::vector<std::string> args)
    {
        FlaggedArgs flagged(args);
        expand_wildcards(flagged.argc, flagged.argv);
        return FlaggedArgs::strings(flagged.argc, flagged.argv);
    }
    std::string fold(std::string path)
    {
        std::size_t name = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
        char* paths[] = {path.data()};
        fold_found_names(paths, 1, name);
        return path;
    }
};

TEST_F(NameCase, FoldsFoundNamesButNeverTheDirectoryPart)
{
    fake_drives.file_systems[SUB] = "FAT";
    fake_drives.file_systems[fake_drives.current] = "ext4";
    EXPECT_EQ(expand({"-d", "Sub/*.TXT", "*.TXT"}), (Names{"-d", "Sub/notes.txt", "Sub/readme.txt", "TOP.TXT"}));
    fake_drives.file_systems[fake_drives.current] = "CDFS";
    EXPECT_EQ(expand({"-d", "*.TXT", "S?b/*.TXT"}), (Names{"-d", "top.txt", "S?b/*.TXT"}))
        << "an argument copied unchanged is never folded";
}

TEST_F(NameCase, OnlyFatAndCdfsExactlyFold)
{
    const std::pair<const char*, bool> cases[] = {
        {"FAT", true}, {"CDFS", true}, {"fat", false}, {"FAT32", false}, {"Fat", false},
        {"CDFS2", false}, {"ext4", false}, {"tmpfs", false}, {"", false},
    };
    for (auto [file_system, folds] : cases) {
        // A new answer for the same drive is seen because each expansion starts with an empty
        // cache. The pattern has a capital R, so README.TXT is found with or without regard to
        // case.
        fake_drives.file_systems[SUB] = file_system;
        EXPECT_EQ(expand({"-d", "Sub/R*"}), (Names{"-d", folds ? "Sub/readme.txt" : "Sub/README.TXT"}))
            << "'" << file_system << "'";
    }
}

TEST_F(NameCase, NetworkPathsAreNeverFolded)
{
    // These paths get the same FAT drive as "Sub/", so if they stay as they are, it is the two
    // leading separators that decide and not the file system.
    for (const char* path : {"//server/share/", "//s/"})
        fake_drives.directories[path] = SUB;
    fake_drives.directories["///x/"] = SUB;
    fake_drives.file_systems[SUB] = "FAT";
    // fold() does not clear the cache, so a direct call starts from a known state only after this.
    reset_drive_case_cache();
    EXPECT_EQ(fold("//server/share/A.TXT"), "//server/share/A.TXT");
    EXPECT_EQ(fold("//s/B.TXT"), "//s/B.TXT");
    EXPECT_EQ(fold("///x/C.TXT"), "///x/c.txt") << "three separators are an ordinary path";
    EXPECT_EQ(fold("Sub/D.TXT"), "Sub/d.txt");
}

TEST_F(NameCase, DoubleByteCharactersStayWhole)
{
    unsigned char lead[256] = {};
    // A range for the test that takes in 0x83, the lead byte used below.
    for (int b = 0x81; b <= 0x9F; ++b)
        lead[b] = 1;
    set_lead_byte_table(lead);
    fake_drives.file_systems[SUB] = "FAT";
    reset_drive_case_cache();
    // 0x83 0x41 is one character whose second byte is the code of 'A'.
    EXPECT_EQ(fold("Sub/X\x83\x41Y.TXT"), "Sub/x\x83\x41y.txt");
    // The last byte announces a second one that is not there. A and B are folded, 0x83 stays, and
    // nothing after the end may be taken for its partner.
    EXPECT_EQ(fold("Sub/AB\x83"), "Sub/ab\x83") << "a lead byte at the end ends the conversion";
}

// Where names are in UTF-8 whatever the code page (Windows), a letter is
// put in lower case where the code page has it as a byte of its own, by
// the code page's table, and where its lower-case form takes as many
// bytes; every other character stays as found, and so does a byte that
// begins no character.
TEST_F(NameCase, NamesInUtf8ReachTheLettersOfTheCodePageThroughItsCharacters)
{
    char32_t characters[256] = {};
    unsigned char upper[256];
    for (int c = 0; c < 256; ++c) {
        characters[c] = c < 0x80 ? static_cast<char32_t>(c) : 0;
        upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    const std::pair<int, char32_t> letters[] = {
        {0xC9, U'\u00C9'}, {0xE9, U'\u00E9'},     // E with acute
        {0x8A, U'\u0160'}, {0x9A, U'\u0161'},     // S with caron
        {0xDD, U'\u0130'},                        // capital I with a dot
    };
    for (auto [byte, character] : letters)
        characters[byte] = character;
    upper[0xE9] = 0xC9;
    upper[0x9A] = 0x8A;
    upper['i'] = 0xDD;      // its lower-case form 'i' takes one byte, not two
    set_upper_case_table(upper);
    set_code_page_characters(characters);
    build_lower_case_map();
    fake_drives.file_systems[SUB] = "FAT";
    reset_drive_case_cache();
    EXPECT_EQ(fold("Sub/\u00C9T\u00C9 \u0160 \u0130 \u0416 \U0001F600.TXT"),
              "Sub/\u00E9t\u00E9 \u0161 \u0130 \u0416 \U0001F600.txt");
    EXPECT_EQ(fold("Sub/A\xC3\xFF" "B"), "Sub/a\xC3\xFF" "b") << "bytes that begin no character stay";
    EXPECT_EQ(fold("Sub/\xC3\x89"), "Sub/\u00E9") << "the last character of a name";
    set_code_page_characters(nullptr);
}

TEST_F(NameCase, LowerCaseMapFromTheUpperCaseTable)
{
    unsigned char upper[256];
    // Starts with every byte as its own upper-case form, even 'a' to 'z', so the ASCII pairs
    // expected below cannot come from the table.
    for (int c = 0; c < 256; ++c)
        upper[c] = static_cast<unsigned char>(c);
    upper[0xE9] = 0xC9;   // two characters share one upper-case form:
    upper[0xEA] = 0xC9;   // the highest wins
    upper[0xFD] = 'I';    // overridden: 'A' to 'Z' always map to 'a' to 'z'
    set_upper_case_table(upper);
    build_lower_case_map();
    // Both 0xE9 and 0xEA have 0xC9 as upper case; going back from 0xC9 can give one of them, and
    // the higher is kept.
    EXPECT_EQ(LOWER_CASE_MAP[0xC9], 0xEA);
    // No byte has 0xE9 as its upper-case form, so it maps to itself; the same holds for 0xFD
    // below.
    EXPECT_EQ(LOWER_CASE_MAP[0xE9], 0xE9);
    EXPECT_EQ(LOWER_CASE_MAP['I'], 'i');
    EXPECT_EQ(LOWER_CASE_MAP['Z'], 'z');
    EXPECT_EQ(LOWER_CASE_MAP['z'], 'z');
    EXPECT_EQ(LOWER_CASE_MAP[0xFD], 0xFD);
}

TEST_F(NameCase, EachFileSystemIsAskedOncePerExpansion)
{
    fake_drives.file_systems[SUB] = "FAT";
    fake_drives.file_systems[fake_drives.current] = "FAT";
    expand({"-d", "Sub/*.TXT", "*.TXT", "Sub/N*", "*.TXT"});
    // Two patterns in Sub, each with a search and names to fold, share one answer.
    EXPECT_EQ(fake_drives.queries[SUB], 1);
    EXPECT_EQ(fake_drives.queries[fake_drives.current], 1);
    EXPECT_EQ(fake_drives.current_queries, 1);
    expand({"-d", "Sub/*.TXT"});
    // The counts run on across expansions: 1 from the first and 1 from this one.
    EXPECT_EQ(fake_drives.queries[SUB], 2) << "a new expansion asks again";
}

TEST_F(NameCase, AFailedQueryIsAskedAgainForTheNextName)
{
    // SUB has no answer: the query fails for the search and for every
    // name, which are matched with case and stay as delivered.
    EXPECT_EQ(expand({"-d", "Sub/*.TXT"}), (Names{"-d", "Sub/NOTES.TXT", "Sub/README.TXT"}));
    // One query for the search and one for each of the two names. A failure is not kept as an
    // answer, so the next name has another chance.
    EXPECT_EQ(fake_drives.queries[SUB], 3);
}

// A found name is put in lower case only where that name leads to the
// entry: the directory is asked once, by the first name that changes, and
// asked again by the next where the look-up fails.
TEST_F(NameCase, FoundNamesAreFoldedOnlyWhereTheNameInLowerCaseLeadsToThem)
{
    // `no_entry` and `lookup_fails` hold the lower-case paths for which the fake reports no such
    // entry, or an error. `lookups` is what should have been asked, in order.
    struct Case {
        const char* what;
        const char* file_system;
        std::set<std::string> no_entry;
        std::set<std::string> lookup_fails;
        Names expected;
        Names lookups;
    };
    // An answer, found or not, settles the directory: with Rock Ridge names, the miss on notes.txt
    // keeps README.TXT as it is without a second look-up. An error settles nothing: NOTES.TXT
    // stays, then readme.txt is asked for and folded.
    const Case cases[] = {
        {"FAT", "FAT", {}, {}, {"Sub/notes.txt", "Sub/readme.txt"}, {"Sub/notes.txt"}},
        {"a CD without Rock Ridge names", "CDFS", {}, {}, {"Sub/notes.txt", "Sub/readme.txt"}, {"Sub/notes.txt"}},
        {"a CD with Rock Ridge names", "CDFS", {"Sub/notes.txt", "Sub/readme.txt"}, {},
         {"Sub/NOTES.TXT", "Sub/README.TXT"}, {"Sub/notes.txt"}},
        {"a look-up that fails", "CDFS", {}, {"Sub/notes.txt"}, {"Sub/NOTES.TXT", "Sub/readme.txt"},
         {"Sub/notes.txt", "Sub/readme.txt"}},
        {"every look-up fails", "FAT", {}, {"Sub/notes.txt", "Sub/readme.txt"}, {"Sub/NOTES.TXT", "Sub/README.TXT"},
         {"Sub/notes.txt", "Sub/readme.txt"}},
        {"another file system", "ext4", {}, {}, {"Sub/NOTES.TXT", "Sub/README.TXT"}, {}},
    };
    for (const Case& c : cases) {
        fake_drives.file_systems[SUB] = c.file_system;
        fake_drives.no_entry = c.no_entry;
        fake_drives.lookup_fails = c.lookup_fails;
        // The fake adds to this list at each look-up, so it is emptied before each case.
        fake_drives.lookups.clear();
        Names want{"-d"};
        want.insert(want.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(expand({"-d", "Sub/*.TXT"}), want) << c.what;
        EXPECT_EQ(fake_drives.lookups, c.lookups) << c.what;
    }
    fake_drives.file_systems[SUB] = "FAT";
    fake_drives.no_entry.clear();
    fake_drives.lookup_fails.clear();
    fake_drives.lookups.clear();
    EXPECT_EQ(expand({"-d", "Sub/*.TXT", "Sub/R*"}),
              (Names{"-d", "Sub/notes.txt", "Sub/readme.txt", "Sub/readme.txt"}));
    // The look-up's answer lasts for one pattern, while the file system's name lasts for the whole
    // expansion. So the second pattern asks again, with its own first name.
    EXPECT_EQ(fake_drives.lookups, (Names{"Sub/notes.txt", "Sub/readme.txt"})) << "once for each pattern";
    write_file("Sub/lower.txt", "x");
    fake_drives.lookups.clear();
    EXPECT_EQ(expand({"-d", "Sub/l*"}), (Names{"-d", "Sub/lower.txt"}));
    EXPECT_EQ(fake_drives.lookups, Names{}) << "a name that does not change is not looked up";
}

#ifndef _WIN32
// Windows' own search compares letters without regard to case everywhere.
TEST_F(NameCase, OnFatAndCdfsPatternsMatchWithoutRegardToCase)
{
    unsigned char lead[256] = {};
    for (int b = 0x81; b <= 0x9F; ++b)
        lead[b] = 1;
    set_lead_byte_table(lead);
    write_file("Sub/MixedCase.Txt", "x");
    write_file("Sub/\x83\x61.TXT", "x");    // 0x83 0x61: one character whose second byte is 'a'
    struct Case {
        const char* file_system;
        const char* pattern;
        Names expected;
    };
    // On FAT, "m?XEDcase*" takes MixedCase.Txt: '?' stands for the i and '*' for ".Txt". The
    // second byte of a pair is compared as it is, so 0x83 0x41 does not find 0x83 0x61, and a
    // pattern that finds nothing is returned as typed.
    const Case cases[] = {
        {"FAT", "Sub/*.TXT", {"Sub/mixedcase.txt", "Sub/notes.txt", "Sub/readme.txt", "Sub/\x83\x61.txt"}},
        {"FAT", "Sub/*.txt", {"Sub/mixedcase.txt", "Sub/notes.txt", "Sub/readme.txt", "Sub/\x83\x61.txt"}},
        {"CDFS", "Sub/m?XEDcase*", {"Sub/mixedcase.txt"}},
        {"FAT", "Sub/\x83\x41*", {"Sub/\x83\x41*"}},   // another character, not another case
        {"FAT", "Sub/\x83\x61*", {"Sub/\x83\x61.txt"}},
        {"ext4", "Sub/*.TXT", {"Sub/NOTES.TXT", "Sub/README.TXT", "Sub/\x83\x61.TXT"}},
        {"ext4", "Sub/*.txt", {"Sub/*.txt"}},
        {"FAT32", "Sub/m*", {"Sub/m*"}},
    };
    for (const Case& c : cases) {
        fake_drives.file_systems[SUB] = c.file_system;
        Names want{"-d"};
        want.insert(want.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(expand({"-d", c.pattern}), want) << c.file_system << " " << c.pattern;
    }
    fake_drives.file_systems[fake_drives.current] = "FAT";
    EXPECT_EQ(expand({"-d", "top.*"}), (Names{"-d", "top.txt"})) << "the current drive's file system decides";
}

// In a directory that tells case, a found name whose lower-case form is
// another entry's name stays as found, and is never looked up.
TEST_F(NameCase, ANameWhoseLowerCaseFormIsAnotherEntrysStaysAsFound)
{
    // Both README.TXT and readme.txt now exist, which needs a scratch directory that tells case.
    // Folding the first would name the second file twice and lose the first.
    write_file("Sub/readme.txt", "other");
    fake_drives.file_systems[SUB] = "CDFS";
    EXPECT_EQ(expand({"-d", "Sub/*.TXT"}), (Names{"-d", "Sub/notes.txt", "Sub/README.TXT", "Sub/readme.txt"}));
    // NOTES.TXT has no such rival, so its lower-case form is the one looked up.
    EXPECT_EQ(fake_drives.lookups, Names{"Sub/notes.txt"});
    fake_drives.lookups.clear();
    // The capital R finds both entries, as on every CDFS directory. One has a rival and the other
    // is in lower case already, which leaves nothing to look up.
    EXPECT_EQ(expand({"-d", "Sub/R*"}), (Names{"-d", "Sub/README.TXT", "Sub/readme.txt"}));
    EXPECT_EQ(fake_drives.lookups, Names{});
}
#endif

TEST_F(NameCase, CacheIsClearedAtBothEndsOfAnExpansion)
{
    fake_drives.file_systems[SUB] = "ext4";
    EXPECT_EQ(fold("Sub/A.TXT"), "Sub/A.TXT");   // the cache now says: keep
    fake_drives.file_systems[SUB] = "FAT";
    EXPECT_EQ(expand({"-d", "Sub/R*"}), (Names{"-d", "Sub/readme.txt"})) << "cleared at the start";
    fake_drives.file_systems[SUB] = "ext4";
    EXPECT_EQ(fold("Sub/B.TXT"), "Sub/B.TXT") << "cleared at the end";
    // One query for each fold() and one for the expansion between them; an answer left over at
    // either end would make it fewer.
    EXPECT_EQ(fake_drives.queries[SUB], 3);
}

#ifndef _WIN32
// The tables from real locales, made for the test where the machine has none.
using CodePage = ScratchDir;

TEST_F(CodePage, LeadByteTableComesFromTheLocale)
{
    // Loads the tables as a program started under `locale` would, and returns a copy of the
    // lead-byte table, which a later load cannot change.
    auto load_with = [](const char* locale) {
        setenv("LC_ALL", locale, 1);
        load_code_page();
        unsetenv("LC_ALL");
        return std::vector<unsigned char>(lead_byte_table(), lead_byte_table() + 256);
    };
    // UTF-8 has characters of several bytes, yet it gives no lead bytes: the table serves
    // double-byte sets.
    EXPECT_EQ(load_with("C.UTF-8"), std::vector<unsigned char>(256, 0));
    EXPECT_EQ(load_with("C"), std::vector<unsigned char>(256, 0));
    // A double-byte character set, made for the test (Debian's locales package).
    bool made = system(("localedef -f GBK -i zh_CN " + dir + "/zh_CN.GBK >/dev/null 2>&1").c_str()) == 0;
    if (!made) {
        std::setlocale(LC_CTYPE, "C");
        GTEST_SKIP() << "skipped the GBK half: localedef could not make a GBK locale";
    }
    // LOCPATH makes the C library look for locales in the scratch directory, where localedef has
    // just put this one.
    setenv("LOCPATH", dir.c_str(), 1);
    std::vector<unsigned char> gbk = load_with("zh_CN.GBK");
    unsetenv("LOCPATH");
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_CTYPE, "C");
    // GBK's lead bytes run from 0x81 to 0xFE, so 0x80 and 0xFF must stay unmarked.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(gbk[b] != 0, b >= 0x81 && b <= 0xFE) << "byte " << b;
}

TEST_F(CodePage, LowerCaseMapComesFromTheLocale)
{
    // A single-byte character set with letters above 0x7F, made for the test.
    if (system(("localedef -f ISO-8859-1 -i de_DE " + dir + "/de_DE.ISO-8859-1 >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "skipped: localedef could not make an ISO-8859-1 locale";
    setenv("LOCPATH", dir.c_str(), 1);
    setenv("LC_ALL", "de_DE.ISO-8859-1", 1);
    load_code_page();
    unsetenv("LC_ALL");
    unsetenv("LOCPATH");
    // Turns the loaded upper-case table round: 0xE9 has the capital 0xC9, so 0xC9 leads back to
    // 0xE9.
    build_lower_case_map();
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(LOWER_CASE_MAP[0xC9], 0xE9);   // E with acute
    EXPECT_EQ(LOWER_CASE_MAP[0xDC], 0xFC);   // U with diaeresis
    EXPECT_EQ(LOWER_CASE_MAP['Q'], 'q');
    EXPECT_EQ(LOWER_CASE_MAP[0xDF], 0xDF);   // sharp s has no upper-case byte
    EXPECT_EQ(std::vector<unsigned char>(lead_byte_table(), lead_byte_table() + 256),
              std::vector<unsigned char>(256, 0));
    // With LC_ALL and LOCPATH removed, this loads the tables again from the environment, so that
    // the German letters do not stay behind in them.
    load_code_page();
    build_lower_case_map();
}

// True when the command exits with 0. Output is dropped, but in a list of commands the redirection
// would cover the last one alone.
bool run(const std::string& command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A FAT image mounted with fusefat for the test's span, with names stored
// in mixed case.
class FatImage : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        // A skip here ends SetUp early and the test body does not run, but TearDown still does;
        // `mounted` tells it whether there is anything to unmount.
        for (const char* tool : {"mkfs.vfat", "mmd", "mcopy", "fusefat", "fusermount"})
            if (!run(std::string("command -v ") + tool))
                GTEST_SKIP() << "skipped: " << tool << " is not installed (dosfstools, mtools, fusefat)";
        write_file("crlf.txt", "a\r\n");
        // -C makes the image file itself, of 2048 blocks of 1 KiB. The directory and files are
        // then put in by mtools, before any mount.
        ASSERT_TRUE(run("mkfs.vfat -C fat.img 2048"));
        ASSERT_TRUE(run("mmd -i fat.img ::Sub"));
        for (const char* name : {"MixedCase.Txt", "UPPER.TXT", "lower.txt", "Other.dat"})
            ASSERT_TRUE(run(std::string("mcopy -i fat.img crlf.txt ::Sub/") + name)) << name;
        ASSERT_EQ(mkdir("fat", 0755), 0);
        if (!run("fusefat -o rw+ fat.img fat"))
            GTEST_SKIP() << "skipped: fusefat could not mount (FUSE needs /dev/fuse and root)";
        mounted = true;
    }
    void TearDown() override
    {
        // The mount lies inside the scratch directory, so it is released before the base class has
        // its turn. The full path works from whatever directory the test ended in.
        if (mounted)
            run("fusermount -u " + dir + "/fat");
        ScratchDir::TearDown();
    }
    bool mounted = false;
};

TEST_F(FatImage, PatternsMatchWithoutRegardToCaseAndKeepMatchingAfterTheRun)
{
    // Inside the mount the pattern's directory and the current drive are both on FAT; the last run
    // below starts outside it.
    ASSERT_EQ(chdir("fat"), 0);
    RunResult first = run_linend({"-d", "Sub/*.TXT"});
    RunResult second = run_linend({"-u", "Sub/*.TXT"});
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    // Names that matched are now stored in lower case, while Other.dat, which did not match, keeps
    // its capital.
    EXPECT_EQ(names_in("fat/Sub"), (std::vector<std::string>{"Other.dat", "lower.txt", "mixedcase.txt", "upper.txt"}));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "") << "the names the first run gave match the same pattern";
    // "a\r\n" becomes "a\n" and then "a\r\n" again. The same bytes would be there had neither run
    // done anything, so the names and statuses checked above matter as well.
    for (const char* name : {"mixedcase.txt", "upper.txt", "lower.txt"})
        EXPECT_EQ(read_file(std::string("fat/Sub/") + name), "a\r\n") << name << ": converted twice";
    EXPECT_EQ(read_file("fat/Sub/Other.dat"), "a\r\n");
    RunResult other = run_linend({"-d", "fat/Sub/o*"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(read_file("fat/Sub/other.dat"), "a\n") << "a pattern typed from another file system";
}

#endif

} // namespace
