// Lower-case names on FAT and CD file systems, with file system answers the
// test gives and a real directory search.
#include "support.h"

#include "cli/cli.h"
#include "fake_drive.h"
#include "platform/code_page.h"

#include <filesystem>

namespace {

using Names = std::vector<std::string>;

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
        fold_name_case(path.data() + name, path.data());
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
        fake_drives.file_systems[SUB] = file_system;
        EXPECT_EQ(expand({"-d", "Sub/R*"}), (Names{"-d", folds ? "Sub/readme.txt" : "Sub/README.TXT"}))
            << "'" << file_system << "'";
    }
}

TEST_F(NameCase, NetworkPathsAreNeverFolded)
{
    for (const char* path : {"//server/share/", "//s/"})
        fake_drives.directories[path] = SUB;
    fake_drives.directories["///x/"] = SUB;
    fake_drives.file_systems[SUB] = "FAT";
    reset_drive_case_cache();
    EXPECT_EQ(fold("//server/share/A.TXT"), "//server/share/A.TXT");
    EXPECT_EQ(fold("//s/B.TXT"), "//s/B.TXT");
    EXPECT_EQ(fold("///x/C.TXT"), "///x/c.txt") << "three separators are an ordinary path";
    EXPECT_EQ(fold("Sub/D.TXT"), "Sub/d.txt");
}

TEST_F(NameCase, DoubleByteCharactersStayWhole)
{
    unsigned char lead[256] = {};
    for (int b = 0x81; b <= 0x9F; ++b)
        lead[b] = 1;
    set_lead_byte_table(lead);
    fake_drives.file_systems[SUB] = "FAT";
    reset_drive_case_cache();
    // 0x83 0x41 is one character whose second byte is the code of 'A'.
    EXPECT_EQ(fold("Sub/X\x83\x41Y.TXT"), "Sub/x\x83\x41y.txt");
    EXPECT_EQ(fold("Sub/AB\x83"), "Sub/ab\x83") << "a lead byte at the end ends the conversion";
}

TEST_F(NameCase, LowerCaseMapFromTheUpperCaseTable)
{
    unsigned char upper[256];
    for (int c = 0; c < 256; ++c)
        upper[c] = static_cast<unsigned char>(c);
    upper[0xE9] = 0xC9;   // two characters share one upper-case form:
    upper[0xEA] = 0xC9;   // the highest wins
    upper[0xFD] = 'I';    // overridden: 'A' to 'Z' always map to 'a' to 'z'
    set_upper_case_table(upper);
    build_lower_case_map();
    EXPECT_EQ(LOWER_CASE_MAP[0xC9], 0xEA);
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
    EXPECT_EQ(fake_drives.queries[SUB], 1);
    EXPECT_EQ(fake_drives.queries[fake_drives.current], 1);
    EXPECT_EQ(fake_drives.current_queries, 1);
    expand({"-d", "Sub/*.TXT"});
    EXPECT_EQ(fake_drives.queries[SUB], 2) << "a new expansion asks again";
}

TEST_F(NameCase, AFailedQueryIsAskedAgainForTheNextName)
{
    // SUB has no answer: the query fails for every name, which stay as delivered.
    EXPECT_EQ(expand({"-d", "Sub/*.TXT"}), (Names{"-d", "Sub/NOTES.TXT", "Sub/README.TXT"}));
    EXPECT_EQ(fake_drives.queries[SUB], 2);
}

TEST_F(NameCase, CacheIsClearedAtBothEndsOfAnExpansion)
{
    fake_drives.file_systems[SUB] = "ext4";
    EXPECT_EQ(fold("Sub/A.TXT"), "Sub/A.TXT");   // the cache now says: keep
    fake_drives.file_systems[SUB] = "FAT";
    EXPECT_EQ(expand({"-d", "Sub/R*"}), (Names{"-d", "Sub/readme.txt"})) << "cleared at the start";
    fake_drives.file_systems[SUB] = "ext4";
    EXPECT_EQ(fold("Sub/B.TXT"), "Sub/B.TXT") << "cleared at the end";
    EXPECT_EQ(fake_drives.queries[SUB], 3);
}

} // namespace
