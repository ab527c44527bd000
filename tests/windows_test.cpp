// What only Windows has: its command line, drive letters, backslashes,
// hidden and system files, code pages, and the rewrite in its file system.
#include "support.h"

#include "cli/cli.h"
#include "convert/rewrite.h"
#include "platform/code_page.h"
#include "platform/drive.h"
#include "platform/error.h"
#include "platform/file_access.h"
#include "platform/file_ops.h"
#include "platform/path.h"
#include "platform/startup.h"
#include "platform/temp_file.h"
#include "platform/windows/calls.h"
#include "platform/windows/command_line_split.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <windows.h>
#include <sddl.h>

namespace {

using Names = std::vector<std::string>;

Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// The names in the directory `path`, in UTF-8, in byte order.
Names entries_in(const std::string& path)
{
    Names names;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((wide_text(path) + L"\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return {"<" + path + " not listed>"};
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(utf8_text(name));
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return sorted(names);
}

// Whether a rename over an entry named in other letters leaves the entry
// with the name the rename was given, as Windows' file systems do, in the
// directory `path`. Wine keeps the entry's own name: it looks the new name
// up as it looks up any other, and finds the entry.
bool renames_take_the_given_case(const std::string& path)
{
    const std::string entry = path + "\\Case.Probe", other = path + "\\other.probe";
    write_file(entry, "");
    write_file(other, "");
    bool moved = MoveFileExA(other.c_str(), (path + "\\cASE.pROBE").c_str(), MOVEFILE_REPLACE_EXISTING);
    Names names = entries_in(path);
    DeleteFileA(entry.c_str());
    DeleteFileA(other.c_str());
    return moved && std::find(names.begin(), names.end(), "cASE.pROBE") != names.end();
}

constexpr char KEEPS_CASE[] = "Wine keeps the entry's own letter case on a rename over it";

// The running user's security identifier, as SDDL writes it.
std::string current_user()
{
    HANDLE token;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<char> user(512);
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    CloseHandle(token);
    char* text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text));
    std::string sid = text != nullptr ? text : "?";
    LocalFree(text);
    return sid;
}

// The DACL of the file `name`, as SDDL writes it.
std::string dacl_of(const std::string& name)
{
    DWORD size = 0;
    GetFileSecurityA(name.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<char> sd(size);
    if (size == 0 || !GetFileSecurityA(name.c_str(), DACL_SECURITY_INFORMATION, sd.data(), size, &size))
        return "<failed>";
    char* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return "<failed>";
    std::string dacl = text;
    LocalFree(text);
    return dacl;
}

bool set_dacl(const std::string& name, const std::string& sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return false;
    bool set = SetFileSecurityA(name.c_str(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return set;
}

class Windows : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        load_code_page();
        build_lower_case_map();
    }
    Names expand(std::vector<std::string> args)
    {
        FlaggedArgs flagged(args);
        expand_wildcards(flagged.argc, flagged.argv);
        return FlaggedArgs::strings(flagged.argc, flagged.argv);
    }
    FILETIME mtime(const std::string& name)
    {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_TRUE(GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) << name;
        return data.ftLastWriteTime;
    }
};

TEST_F(Windows, CommandLineIsSplitByTheRuntimesRules)
{
    struct Case {
        const char* line;
        Names args;
        std::vector<int> exempt;   // indexes of arguments with the exempt flag
    };
    const Case cases[] = {
        {"linend -d *.txt", {"-d", "*.txt"}, {}},
        {"linend -d \"*.txt\"", {"-d", "*.txt"}, {2}},
        {"\"C:\\Program Files\\linend.exe\" -u a", {"-u", "a"}, {}},
        {"x a\\\\b \"a\\\\\\\"b\" \"a b\" \"\"", {"a\\\\b", "a\\\"b", "a b", ""}, {2, 3, 4}},
        {"x a\"b c\"d \"a\"\"b\" \\\"x", {"ab cd", "a\"b", "\"x"}, {1, 2, 3}},
        {"x \t a\t\tb  ", {"a", "b"}, {}},
        {"x a\\", {"a\\"}, {}},
    };
    for (const Case& c : cases) {
        int argc = 0;
        char** argv = nullptr;
        split_command_line(c.line, argc, argv);
        EXPECT_EQ(FlaggedArgs::strings(argc, argv), c.args) << c.line;
        for (int i = 1; i < argc; ++i) {
            bool exempt = std::find(c.exempt.begin(), c.exempt.end(), i) != c.exempt.end();
            EXPECT_EQ(arg_flags(argv[i]), exempt ? ARG_FLAGS_EXEMPT : 0) << c.line << ", argument " << i;
        }
    }
    int argc = 0;
    char** argv = nullptr;
    split_command_line("\"C:\\Program Files\\linend.exe\" -u", argc, argv);
    EXPECT_STREQ(argv[0], "C:\\Program Files\\linend.exe");
}

TEST_F(Windows, UnquotedPatternsExpandAndQuotedOnesAreNames)
{
    write_file("a.txt", "a\r\n");
    write_file("b.txt", "b\r\n");
    RunResult r = run_linend_command_line("-d \"*.txt\"");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "*.txt: No such file or directory\n");
    EXPECT_EQ(read_file("a.txt"), "a\r\n");
    r = run_linend_command_line("-d *.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file("a.txt"), "a\n");
    EXPECT_EQ(read_file("b.txt"), "b\n");
}

TEST_F(Windows, DirectoryPartKeepsItsBackslashesAsTyped)
{
    std::filesystem::create_directory("sub");
    write_file("sub\\one.txt", "1\r\n");
    write_file("sub\\two.txt", "2\r\n");
    EXPECT_EQ(sorted(expand({"-d", "sub\\*.txt"})), (Names{"-d", "sub\\one.txt", "sub\\two.txt"}));
    EXPECT_EQ(sorted(expand({"-d", "sub/*.txt"})), (Names{"-d", "sub/one.txt", "sub/two.txt"}));
    RunResult r = run_linend_command_line("-d sub\\*.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("sub\\one.txt"), "1\n");
    EXPECT_EQ(read_file("sub\\two.txt"), "2\n");
}

TEST_F(Windows, HiddenAndSystemFilesAreNotFound)
{
    for (const char* name : {"plain.txt", "hidden.txt", "system.txt"})
        write_file(name, "x\r\n");
    std::filesystem::create_directory("folder");
    ASSERT_TRUE(SetFileAttributesA("hidden.txt", FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(SetFileAttributesA("system.txt", FILE_ATTRIBUTE_SYSTEM));
    if ((GetFileAttributesA("hidden.txt") & FILE_ATTRIBUTE_HIDDEN) == 0)
        GTEST_SKIP() << "skipped: this file system does not keep the hidden attribute";
    EXPECT_EQ(sorted(expand({"-d", "*"})), (Names{"-d", "folder", "plain.txt"}));
}

TEST_F(Windows, DoubleByteCharactersThroughTheSeam)
{
    unsigned char lead[256] = {};
    for (int b = 0x81; b <= 0x9F; ++b)
        lead[b] = 1;
    set_lead_byte_table(lead);
    // 0x95 0x5C is one character whose second byte has the code of '\'.
    char path[] = "sub\\\x95\\x.txt";
    EXPECT_EQ(last_component(path), path + 4) << "only the real separator ends the directory part";
    char slash[] = "sub\\\x95/x.txt";
    EXPECT_EQ(last_component(slash), slash + 6) << "'/' is never a second byte";
    char drive[] = "c:x";
    EXPECT_EQ(last_component(drive), drive + 2);
    load_code_page();
}

// In code page 932: a name of a double-byte character whose second byte
// has the code of '\\', found by a pattern, from a command line in UTF-16
// and from one in the code page, and reported in UTF-8.
TEST_F(Windows, DoubleByteCodePage932ForReal)
{
    if (GetACP() != 932)
        GTEST_SKIP() << "skipped: the active code page is " << GetACP() << ", not 932 (run with LANG=ja_JP.UTF-8)";
    EXPECT_EQ(code_page_characters()[0x95], 0u) << "a lead byte stands for no character alone";
    EXPECT_EQ(code_page_characters()['A'], U'A');
    EXPECT_EQ(code_page_characters()[0xB1], U'\uFF71') << "a half-width katakana is one byte";
    EXPECT_EQ(lead_byte_table()[0x95], 0) << "names are in UTF-8";
    const char ansi[] = "\x95\x5C" "1.txt";      // a character whose second byte is '\\'
    const std::string name = "\u8868" "1.txt";   // the same in UTF-8
    HANDLE h = CreateFileA(ansi, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "skipped: the name could not be stored (error " << GetLastError()
                     << "; Wine needs the Unix locale ja_JP.UTF-8 for it)";
    DWORD written;
    WriteFile(h, "x\r\n", 3, &written, nullptr);
    CloseHandle(h);
    EXPECT_EQ(entries_in("."), Names{name});
    EXPECT_EQ(expand({"-d", "\u8868*.txt"}), (Names{"-d", name}));
    RunResult r = run_linend_ansi_command_line("-d \x95\x5C*.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(name), "x\n");
    r = run_linend_command_line("-u \u8868*.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(name), "x\r\n");
    r = run_linend_ansi_command_line("-d \x95\x5C" "2.txt");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "\u8868" "2.txt: No such file or directory\n") << "reported in UTF-8";
}

TEST_F(Windows, DrivesAreLetters)
{
    DriveId drive = 0;
    EXPECT_EQ(path_drive("c:x", 2, &drive), 1);
    EXPECT_EQ(drive, DriveId('C'));
    EXPECT_EQ(path_drive("sub\\x", 4, &drive), 0);
    ASSERT_TRUE(current_drive(&drive));
    char name[16];
    EXPECT_EQ(drive_file_system_name(drive, "", name, sizeof name), 0);
    EXPECT_NE(std::string(name), "");
}

// A drive letter of the test's own: LINEND_TEST_DRIVE names it ("Q:"), made
// by the script that runs these tests as a link in Wine's dosdevices.
TEST_F(Windows, PatternWithADriveLetterAndAFileOnAnotherDrive)
{
    const char* letter = std::getenv("LINEND_TEST_DRIVE");
    if (letter == nullptr || *letter == '\0')
        GTEST_SKIP() << "skipped: no drive letter of the test's own (LINEND_TEST_DRIVE)";
    std::string drive = letter;
    write_file(drive + "\\ONE.TXT", "1\r\n");
    write_file(drive + "\\TWO.TXT", "2\r\n");
    EXPECT_EQ(sorted(expand({"-d", drive + "*.TXT"})), (Names{"-d", drive + "ONE.TXT", drive + "TWO.TXT"}));
    // The current directory is on C:, so the rewrite crosses drives.
    RunResult r = run_linend_command_line("-d " + drive + "*.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(drive + "\\ONE.TXT"), "1\n");
    EXPECT_EQ(read_file(drive + "\\TWO.TXT"), "2\n");
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
    int left = 0;
    for (auto& entry : std::filesystem::directory_iterator(drive + "\\"))
        left += entry.path().filename().string().rfind("$linend$", 0) == 0;
    EXPECT_EQ(left, 0) << "no temporary file is left on the other drive";
}

// A drive that the system reports as a CD ("CDFS"; the script that runs
// these tests makes LINEND_TEST_CD_DRIVE one in Wine's table of drives):
// the names a pattern finds are put in lower case, where the name in lower
// case leads to the file as on every CD of Windows, and the converted
// entries bear them.
TEST_F(Windows, OnACdDriveThePatternsNamesAreInLowerCase)
{
    const char* letter = std::getenv("LINEND_TEST_CD_DRIVE");
    if (letter == nullptr || *letter == '\0')
        GTEST_SKIP() << "skipped: no CD drive of the test's own (LINEND_TEST_CD_DRIVE)";
    char file_system[16];
    ASSERT_EQ(drive_file_system_name(DriveId(letter[0]), "", file_system, sizeof file_system), 0);
    if (std::string(file_system) != "CDFS")
        GTEST_SKIP() << "skipped: " << letter << " is reported as " << file_system << ", not CDFS";
    const std::string place = std::string(letter) + "\\SUB";
    std::filesystem::remove_all(place);
    ASSERT_TRUE(std::filesystem::create_directory(place));
    write_file(place + "\\README.TXT", "r\r\n");
    write_file(place + "\\Mixed.Txt", "m\r\n");
    EXPECT_EQ(sorted(expand({"-d", place + "\\*.TXT"})),
              (Names{"-d", place + "\\mixed.txt", place + "\\readme.txt"}));
    RunResult r = run_linend_command_line("-d " + place + "\\*.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (renames_take_the_given_case(place)) {
        EXPECT_EQ(entries_in(place), (Names{"mixed.txt", "readme.txt"}));
    } else {
        std::printf("the entries' letter case not checked: %s\n", KEEPS_CASE);
    }
    EXPECT_EQ(entries_in(place).size(), 2u);
    EXPECT_EQ(read_file(place + "\\readme.txt"), "r\n");
    EXPECT_EQ(read_file(place + "\\mixed.txt"), "m\n");
    std::filesystem::remove_all(place);
}

TEST_F(Windows, RewriteKeepsTimesAtFullPrecisionAndAttributes)
{
    write_file("a.txt", "a\r\n");
    HANDLE h = CreateFileA("a.txt", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME when{0x12345679u, 0x01D5ABCDu};   // an odd count of 100 ns ticks
    FILETIME born{0x0BADCAFEu, 0x01D0ABCDu};
    ASSERT_TRUE(SetFileTime(h, &born, nullptr, &when));
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA("a.txt", FILE_ATTRIBUTE_HIDDEN));
    auto created = [](const char* name) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_TRUE(GetFileAttributesExA(name, GetFileExInfoStandard, &data)) << name;
        return data.ftCreationTime;
    };
    FILETIME kept = created("a.txt");
    bool keeps_creation = kept.dwLowDateTime == born.dwLowDateTime && kept.dwHighDateTime == born.dwHighDateTime;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(convert_file("a.txt", ConversionMode::DosToUnix));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    FILETIME after = mtime("a.txt");
    EXPECT_EQ(after.dwLowDateTime, when.dwLowDateTime);
    EXPECT_EQ(after.dwHighDateTime, when.dwHighDateTime);
    if (keeps_creation) {
        after = created("a.txt");
        EXPECT_EQ(after.dwLowDateTime, born.dwLowDateTime) << "the creation time is the file's";
        EXPECT_EQ(after.dwHighDateTime, born.dwHighDateTime);
    } else {
        std::printf("creation time not checked: this file system does not keep one that is set (Wine's do not)\n");
    }
    EXPECT_NE(GetFileAttributesA("a.txt") & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(read_file("a.txt"), "a\n");
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
}

TEST_F(Windows, FailuresAreReportedAndLeaveTheFileAsItWas)
{
    std::filesystem::create_directory("dir");
    const std::pair<const char*, const char*> cases[] = {
        {"missing.txt", "missing.txt: No such file or directory\n"},
        {"dir", "dir: Is a directory\n"},
        {"NUL", "NUL: Invalid argument\n"},
    };
    for (auto [name, report] : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(convert_file(name, ConversionMode::DosToUnix)) << name;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), report);
        EXPECT_FALSE(exists(TEMP_FILE_NAME)) << name;
    }
}

TEST_F(Windows, ReadOnlyFileIsReplacedOnlyWhereTheSystemAllows)
{
    // Windows refuses to replace a read-only file; Wine allows it.
    write_file("locked.txt", "l\r\n");
    ASSERT_TRUE(SetFileAttributesA("locked.txt", FILE_ATTRIBUTE_READONLY));
    ::testing::internal::CaptureStderr();
    bool converted = convert_file("locked.txt", ConversionMode::DosToUnix);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (converted) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(read_file("locked.txt"), "l\n");
        EXPECT_NE(GetFileAttributesA("locked.txt") & FILE_ATTRIBUTE_READONLY, 0u) << "it stays read-only";
    } else {
        EXPECT_EQ(err, "locked.txt: Permission denied\n");
        EXPECT_EQ(read_file("locked.txt"), "l\r\n");
    }
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
}

TEST_F(Windows, StaleAndNamedTemporaryFiles)
{
    write_file(TEMP_FILE_NAME, "stale");
    ASSERT_TRUE(SetFileAttributesA(TEMP_FILE_NAME, FILE_ATTRIBUTE_READONLY));
    write_file("a.txt", "a\n");
    EXPECT_TRUE(convert_file("a.txt", ConversionMode::UnixToDos));
    EXPECT_EQ(read_file("a.txt"), "a\r\n");
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
    // The temporary file named as the file: its converted file could take
    // its place only once it had lost its name, so it is left as it was,
    // never emptied, in any letter case. With a second link it is no run's
    // temporary file, and nothing is made in its place for the other name
    // either.
    write_file(TEMP_FILE_NAME, "t\r\n");
    const std::string temp = TEMP_FILE_NAME;
    struct Case {
        const char* name;
        bool linked;
        std::string report;
    };
    const Case cases[] = {
        {TEMP_FILE_NAME, false, temp + ": File exists\n"},
        {"$LINEND$.$$$", false, "$LINEND$.$$$: File exists\n"},
        {TEMP_FILE_NAME, true, temp + ": File exists\n"},
        {"hard.txt", true, "hard.txt: " + temp + ": File exists\n"},
    };
    for (const Case& c : cases) {
        if (c.linked && !exists("hard.txt") && !CreateHardLinkA("hard.txt", TEMP_FILE_NAME, nullptr)) {
            std::printf("not checked with a second link: this file system made none\n");
            break;
        }
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(convert_file(c.name, ConversionMode::DosToUnix)) << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.report);
        EXPECT_EQ(read_file(TEMP_FILE_NAME), "t\r\n") << c.name;
    }
}

// A leftover of a killed run goes with the next run that opens its
// directory, whatever the run's files there need: files with nothing to
// change, one file or many, in the current directory or another; a live
// run's file stays.
TEST_F(Windows, LeftoverGoesWithTheNextRunThatOpensItsDirectory)
{
    std::filesystem::create_directory("sub");
    const std::string temp = TEMP_FILE_NAME;
    const std::vector<std::vector<std::string>> runs{
        {"-d", "a.txt"}, {"-d", "a.txt", "b.txt"}, {"-d", "sub\\c.txt"}, {"-u", "missing", "sub\\c.txt"}};
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        write_file("a.txt", "a\n");
        write_file("b.txt", "b\n");
        write_file("sub\\c.txt", args[0] == "-u" ? "c\r\n" : "c\n");
        const std::string where = args.back().rfind("sub\\", 0) == 0 ? "sub\\" : "";
        write_file(where + temp, "left by a killed run\r\n");
        RunResult r = run_linend(args);
        EXPECT_FALSE(exists(where + temp)) << r.err;
    }
    HANDLE held = CreateFileA(TEMP_FILE_NAME, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RunResult r = run_linend({"-d", "a.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(TEMP_FILE_NAME)) << "a live run's file stays";
    CloseHandle(held);
}

// A live run's file under the shared name, held as a run holds it: shared
// with nobody. Another run waits for it while it moves on, and for a
// little while where it does not; it is never removed.
class LiveRunsTempFile : public Windows {
protected:
    void SetUp() override
    {
        Windows::SetUp();
        held = CreateFileA(TEMP_FILE_NAME, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(held, "held", 4, &written, nullptr));
    }
    void TearDown() override
    {
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        Windows::TearDown();
    }
    HANDLE held = INVALID_HANDLE_VALUE;
};

TEST_F(LiveRunsTempFile, OneThatDoesNotMoveOnIsWaitedForABoundedTime)
{
    write_file("a.txt", "a\n");
    // The holder lets go only after the run: a run that waited for it
    // without end would never come back.
    RunResult r = run_linend({"-u", "a.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("a.txt: ") + TEMP_FILE_NAME + ": Device or resource busy\n");
    EXPECT_EQ(read_file("a.txt"), "a\n");
    char content[8] = {};
    DWORD got = 0;
    LARGE_INTEGER start{};
    ASSERT_TRUE(SetFilePointerEx(held, start, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(held, content, sizeof content, &got, nullptr));
    EXPECT_EQ(std::string(content, got), "held") << "the live run's file is never touched";
}

TEST_F(LiveRunsTempFile, OneThatMovesOnIsWaitedForUntilItIsGone)
{
    write_file("a.txt", "a\n");
    // Written on, as a run writes its converted file, for a good while
    // longer than a file that stands still is waited for; then removed, as
    // a run's file goes on its rename.
    struct Holder {
        HANDLE file;
        bool there_while_held;
    } holder{held, false};
    HANDLE thread = CreateThread(nullptr, 0, [](void* data) -> DWORD {
        auto* h = static_cast<Holder*>(data);
        for (int i = 0; i < 300; ++i) {
            DWORD written = 0;
            if (!WriteFile(h->file, "x", 1, &written, nullptr))
                break;
            Sleep(2);
        }
        h->there_while_held = GetFileAttributesA(TEMP_FILE_NAME) != INVALID_FILE_ATTRIBUTES;
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(h->file, FileDispositionInfo, &disposition, sizeof disposition);
        CloseHandle(h->file);
        return 0;
    }, &holder, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    held = INVALID_HANDLE_VALUE;    // the thread's now
    RunResult r = run_linend({"-u", "a.txt"});
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_TRUE(holder.there_while_held) << "the run started meanwhile has not taken it away";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("a.txt"), "a\r\n");
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
}

TEST_F(Windows, ReparsePointAtTheTemporaryNameIsNeverFollowed)
{
    write_file("victim", "precious\n");
    DWORD attributes = CreateSymbolicLinkA(TEMP_FILE_NAME, "victim", 0) ? GetFileAttributesA(TEMP_FILE_NAME)
                                                                         : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        GTEST_SKIP() << "skipped: this system made no reparse point (Wine does not)";
    write_file("a.txt", "a\n");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(convert_file("a.txt", ConversionMode::UnixToDos));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("a.txt: ") + TEMP_FILE_NAME + ": File exists\n");
    EXPECT_EQ(read_file("victim"), "precious\n");
    EXPECT_EQ(read_file("a.txt"), "a\n");
}

TEST_F(Windows, NamesSplitIntoTheirDirectoryAndEntry)
{
    unsigned char lead[256] = {};
    for (int b = 0x81; b <= 0x9F; ++b)
        lead[b] = 1;
    set_lead_byte_table(lead);
    struct Case {
        const char* name;
        const char* directory;
        const char* base;
    };
    const Case cases[] = {
        {"a.txt", ".", "a.txt"},
        {"sub\\a.txt", "sub\\", "a.txt"},
        {"sub/a.txt", "sub/", "a.txt"},
        {"C:a.txt", "C:", "a.txt"},
        {"C:\\a.txt", "C:\\", "a.txt"},
        {"\\a.txt", "\\", "a.txt"},
        {"\\\\server\\share\\a.txt", "\\\\server\\share\\", "a.txt"},
        {"C:sub\\a.txt", "C:sub\\", "a.txt"},
        // 0x95 0x5C is one character whose second byte has the code of '\'.
        {"sub\\\x95\\", "sub\\", "\x95\\"},
        {"\x95\\\\a.txt", "\x95\\\\", "a.txt"},
    };
    for (const Case& c : cases) {
        std::string directory, base;
        split_file_name(c.name, &directory, &base);
        EXPECT_EQ(directory, c.directory) << c.name;
        EXPECT_EQ(base, c.base) << c.name;
        EXPECT_EQ(join_file_name(directory, base.c_str()), c.name) << "the parts give the name back";
    }
    const std::pair<const char*, const char*> joined[] = {
        {"sub", "sub\\x"},
        {"C:\\dir", "C:\\dir\\x"},
        {"\x95\\", "\x95\\\\x"},    // the last byte is no separator
    };
    for (auto [directory, name] : joined)
        EXPECT_EQ(join_file_name(directory, "x"), name) << directory;
    load_code_page();
}

TEST_F(Windows, DirectoryHeldOpenIsNeitherRenamedNorRemoved)
{
    std::filesystem::create_directory("sub");
    write_file("sub\\a.txt", "a");
    Directory directory;
    ASSERT_EQ(directory_open("sub", &directory).number, 0);
    EXPECT_EQ(directory.path, "sub");
    EXPECT_FALSE(MoveFileExA("sub", "moved", 0)) << "renamed while held";
    EXPECT_FALSE(RemoveDirectoryA("sub")) << "removed while held";
    // Its entries come and go all the same.
    EXPECT_TRUE(MoveFileExA("sub\\a.txt", "sub\\b.txt", 0));
    write_file("sub\\c.txt", "c");
    EXPECT_TRUE(DeleteFileA("sub\\c.txt"));
    FileStatus entry, named;
    ASSERT_TRUE(file_entry_status(directory, "b.txt", &entry).ok());
    ASSERT_TRUE(file_link_status("sub\\b.txt", &named).ok());
    EXPECT_TRUE(same_file(entry, named));
    EXPECT_TRUE(entry.is_regular);
    EXPECT_EQ(entry.links, 1u);
    EXPECT_EQ(file_entry_status(directory, "a.txt", &entry).number, ENOENT);
    directory_close(directory);
    EXPECT_EQ(directory.handle, INVALID_FILE_HANDLE);
    EXPECT_TRUE(MoveFileExA("sub", "moved", 0)) << "let go when closed";

    const std::pair<const char*, int> refused[] = {
        {"moved\\b.txt", ENOTDIR},
        {"missing", ENOENT},
    };
    for (auto [path, error] : refused) {
        EXPECT_EQ(directory_open(path, &directory).number, error) << path;
    }
}

// The temporary file is made in the directory of the file, however the
// name reaches it, and never in the current directory: a live run holds
// the shared name of the current one throughout.
TEST_F(LiveRunsTempFile, TemporaryFileIsMadeInTheFilesOwnDirectory)
{
    std::filesystem::create_directory("sub");
    const std::string temp = TEMP_FILE_NAME;
    const std::string drive = dir.substr(0, 2);
    const std::pair<std::string, std::string> names[] = {
        {"sub\\a.txt", "sub\\"},
        {"sub/a.txt", "sub/"},
        {dir + "\\sub\\a.txt", dir + "\\sub\\"},
        {drive + "sub\\a.txt", drive + "sub\\"},   // from the current directory of the drive
    };
    for (const auto& [name, directory] : names) {
        SCOPED_TRACE(name);
        // A leftover of a killed run there is removed on the way.
        write_file("sub\\a.txt", "a\r\n");
        write_file("sub\\" + temp, "left");
        ASSERT_TRUE(SetFileAttributesA(("sub\\" + temp).c_str(), FILE_ATTRIBUTE_READONLY));
        RunResult r = run_linend({"-d", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("sub\\a.txt"), "a\n");
        EXPECT_FALSE(exists("sub\\" + temp));
        // Where a live run holds the name there, the file waits for it.
        write_file("sub\\a.txt", "a\r\n");
        HANDLE there = CreateFileA(("sub\\" + temp).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(there, INVALID_HANDLE_VALUE);
        r = run_linend({"-d", name});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, name + ": " + directory + temp + ": Device or resource busy\n");
        EXPECT_EQ(read_file("sub\\a.txt"), "a\r\n");
        FILE_DISPOSITION_INFO disposition{TRUE};
        EXPECT_TRUE(SetFileInformationByHandle(there, FileDispositionInfo, &disposition, sizeof disposition));
        CloseHandle(there);
    }
    EXPECT_TRUE(exists(temp)) << "the current directory's stays as its run has it";
}

TEST_F(Windows, FileBeingReadIsHeldAgainstWritesAndReplacement)
{
    Directory directory;
    ASSERT_TRUE(directory_open(".", &directory).ok());
    struct Opener {
        const char* what;
        Error (*open)(const Directory& directory, FileHandle* handle);
    };
    const Opener openers[] = {
        {"by name", [](const Directory&, FileHandle* h) { return file_open_read("a.txt", h); }},
        {"in its directory", [](const Directory& d, FileHandle* h) {
             bool is_link = false;
             return file_open_read_in(d, "a.txt", h, &is_link);
         }},
    };
    struct Attempt {
        const char* what;
        bool (*attempt)();
    };
    const Attempt attempts[] = {
        {"open for writing", [] {
             HANDLE h = CreateFileA("a.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
             return h != INVALID_HANDLE_VALUE && CloseHandle(h);
         }},
        {"open for deletion", [] {
             HANDLE h = CreateFileA("a.txt", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
             return h != INVALID_HANDLE_VALUE && CloseHandle(h);
         }},
        {"delete", [] { return DeleteFileA("a.txt") != 0; }},
        {"rename", [] { return MoveFileExA("a.txt", "b.txt", 0) != 0; }},
        {"replace", [] { return MoveFileExA("other.txt", "a.txt", MOVEFILE_REPLACE_EXISTING) != 0; }},
    };
    for (const Opener& o : openers) {
        SCOPED_TRACE(o.what);
        write_file("a.txt", "a\r\n");
        write_file("other.txt", "other");
        FileHandle input = INVALID_FILE_HANDLE;
        ASSERT_EQ(o.open(directory, &input).number, 0);
        for (const Attempt& a : attempts) {
            EXPECT_FALSE(a.attempt()) << a.what;
            EXPECT_EQ(read_file("a.txt"), "a\r\n") << a.what;
        }
        HANDLE reader = CreateFileA("a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "others may read it";
        CloseHandle(reader);
        EXPECT_TRUE(file_close(input).ok());
        for (const Attempt& a : attempts) {
            write_file("a.txt", "a\r\n");
            write_file("other.txt", "other");
            EXPECT_TRUE(a.attempt()) << a.what << ", once it is let go";
            DeleteFileA("b.txt");
        }
    }
    // A symbolic link is refused in its directory, and followed by name.
    write_file("a.txt", "a\r\n");
    DWORD link = CreateSymbolicLinkA("link.txt", "a.txt", 0) ? GetFileAttributesA("link.txt") : INVALID_FILE_ATTRIBUTES;
    if (link != INVALID_FILE_ATTRIBUTES && (link & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FileHandle input = INVALID_FILE_HANDLE;
        bool is_link = false;
        EXPECT_FALSE(file_open_read_in(directory, "link.txt", &input, &is_link).ok());
        EXPECT_TRUE(is_link);
        EXPECT_TRUE(file_open_read("link.txt", &input).ok());
        EXPECT_TRUE(file_close(input).ok());
    } else {
        std::printf("not checked through a symbolic link: this system made none (Wine makes none)\n");
    }
    directory_close(directory);
}

TEST_F(Windows, FileOpenElsewhereIsBusyAndLeftAsItWas)
{
    struct Case {
        const char* what;
        DWORD access;
        DWORD share;
    };
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const Case cases[] = {
        {"open for writing", GENERIC_WRITE, all},
        {"open for reading, shared with all", GENERIC_READ, all},
        {"open for reading, shared with readers", GENERIC_READ, FILE_SHARE_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("a.txt", "a\r\n");
        HANDLE h = CreateFileA("a.txt", c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        RunResult r = run_linend({"-d", "a.txt"});
        CloseHandle(h);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "a.txt: Device or resource busy\n");
        EXPECT_EQ(read_file("a.txt"), "a\r\n");
        EXPECT_FALSE(exists(TEMP_FILE_NAME));
    }
}

// Another program that has the file open as the run puts its own in its
// place: the file is not replaced while it is open. One that lets it go
// soon is waited for; one that writes it meanwhile keeps what it wrote,
// and the file is reported.
TEST_F(Windows, FileOpenedByAnotherAsItIsReplacedIsWaitedForWhileItStaysAsItWas)
{
    struct Other {
        const char* what;
        bool writes;
        int status;
        const char* err;
        const char* after;
    };
    const Other others[] = {
        {"a reader that lets go", false, 0, "", "a\n"},
        {"a reader that writes, then lets go", true, 2, "a.txt: Device or resource busy\n", "a\r\nwritten"},
    };
    for (const Other& o : others) {
        SCOPED_TRACE(o.what);
        write_file("a.txt", "a\r\n");
        struct Holder {
            HANDLE reader;
            bool writes;
            bool wrote;
        } holder{CreateFileA("a.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr),
                 o.writes, false};
        ASSERT_NE(holder.reader, INVALID_HANDLE_VALUE);
        HANDLE thread = CreateThread(nullptr, 0, [](void* data) -> DWORD {
            auto* h = static_cast<Holder*>(data);
            // The run has opened the file once its temporary file is there;
            // it lets others write only as it puts its own in place.
            for (int i = 0; i < 30000 && GetFileAttributesA(TEMP_FILE_NAME) == INVALID_FILE_ATTRIBUTES; ++i)
                Sleep(1);
            if (h->writes) {
                for (int i = 0; i < 30000 && !h->wrote; ++i) {
                    HANDLE w = CreateFileA("a.txt", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
                    DWORD written = 0;
                    h->wrote = w != INVALID_HANDLE_VALUE && WriteFile(w, "written", 7, &written, nullptr);
                    if (w != INVALID_HANDLE_VALUE)
                        CloseHandle(w);
                    Sleep(h->wrote ? 0 : 1);
                }
            }
            Sleep(300);
            CloseHandle(h->reader);
            return 0;
        }, &holder, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        RunResult r = run_linend({"-d", "a.txt"});
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        EXPECT_EQ(holder.wrote, o.writes);
        EXPECT_EQ(r.status, o.status) << r.err;
        EXPECT_EQ(r.err, o.err);
        EXPECT_EQ(read_file("a.txt"), o.after);
        EXPECT_FALSE(exists(TEMP_FILE_NAME));
    }
}

TEST_F(Windows, TemporaryFileIsTheRunsAloneAndTakesTheNameAsPassed)
{
    Directory directory;
    ASSERT_TRUE(directory_open(".", &directory).ok());
    TempFile temp;
    EXPECT_FALSE(directory.facts.makes_unnamed_files) << "no file without a name";
    ASSERT_EQ(temp_file_create(directory, &temp).number, 0);
    EXPECT_TRUE(temp.named);
    EXPECT_TRUE(exists(TEMP_FILE_NAME));
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (DWORD access : {DWORD(GENERIC_READ), DWORD(GENERIC_WRITE), DWORD(DELETE)}) {
        HANDLE h = CreateFileA(TEMP_FILE_NAME, access, all, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "opened by another, access " << std::hex << access;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    ASSERT_TRUE(file_write(temp.handle, "new\n", 4).ok());
    ASSERT_TRUE(temp_file_flush(temp).ok());
    ASSERT_TRUE(temp_file_name(temp, nullptr).ok());
    // Put in the place of the entry named in other letters: the entry
    // takes the name as passed.
    const bool given_case = renames_take_the_given_case(".");
    write_file("Mixed.Txt", "old\r\n");
    FileHandle replaced = INVALID_FILE_HANDLE;
    ASSERT_TRUE(file_open_read("Mixed.Txt", &replaced).ok());
    FileStatus read;
    ASSERT_TRUE(file_status(replaced, &read).ok());
    Error left;
    // The file it replaces stays the caller's: held open, it is not
    // replaced, nor closed; the caller lets it go first.
    EXPECT_EQ(temp_file_keep(temp, "mIXED.tXT", read, replaced, &left).number, EBUSY);
    EXPECT_TRUE(temp.named);
    EXPECT_TRUE(file_close(replaced).ok());
    ASSERT_EQ(temp_file_keep(temp, "mIXED.tXT", read, INVALID_FILE_HANDLE, &left).number, 0);
    EXPECT_EQ(left.number, 0);
    EXPECT_EQ(temp.handle, INVALID_FILE_HANDLE);
    EXPECT_FALSE(temp.named);
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
    Names names = entries_in(".");
    if (given_case) {
        EXPECT_EQ(names, Names{"mIXED.tXT"});
    } else {
        std::printf("the name's letter case not checked: %s\n", KEEPS_CASE);
    }
    EXPECT_EQ(names.size(), 1u);
    EXPECT_EQ(read_file("mIXED.tXT"), "new\n");

    // Discarded, it goes.
    ASSERT_TRUE(temp_file_create(directory, &temp).ok());
    EXPECT_TRUE(temp_file_discard(temp).ok());
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
    EXPECT_EQ(temp.handle, INVALID_FILE_HANDLE);
    directory_close(directory);
}

// The name an entry is given when a file replaces it: the name as passed,
// in its letters, but for the entry's short name or a form the system
// reads as the entry's, for which it keeps its long name.
TEST_F(Windows, ReplacedEntryIsGivenTheNameAsPassedButForItsShortName)
{
    struct Case {
        const char* stored;
        const char* passed;     // null: the short name
        const char* kept;
    };
    const Case cases[] = {
        {"T.TXT", "t.txt", "t.txt"},
        {"Mixed.Txt", "mIXED.tXT", "mIXED.tXT"},
        {"same.txt", "same.txt", "same.txt"},
        {"dotted.txt", "DOTTED.TXT.", "dotted.txt"},
        {"longfilename.txt", nullptr, "longfilename.txt"},
        {"Another Long Name.text", nullptr, "Another Long Name.text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        write_file(c.stored, "");
        std::string passed = c.passed != nullptr ? c.passed : "";
        if (c.passed == nullptr) {
            char short_path[MAX_PATH];
            DWORD n = GetShortPathNameA(c.stored, short_path, sizeof short_path);
            ASSERT_TRUE(n > 0 && n < sizeof short_path) << GetLastError();
            passed = short_path;
            if (passed == c.stored) {
                std::printf("%s: not passed by a short name: this file system gives it none\n", c.stored);
                continue;
            }
        }
        std::wstring path, name, kept;
        ASSERT_TRUE(widen(dir + "\\" + passed, &path).ok() && widen(passed, &name).ok() && widen(c.kept, &kept).ok());
        ASSERT_EQ(name_to_keep(path, &name).number, 0) << "passed as " << passed;
        EXPECT_TRUE(name == kept) << "passed as " << passed;
    }
    std::wstring path, name;
    ASSERT_TRUE(widen(dir + "\\gone.txt", &path).ok() && widen("gone.txt", &name).ok());
    EXPECT_EQ(name_to_keep(path, &name).number, EBUSY) << "the entry went after it was checked";
}

// The converted entry bears the name as passed, in its letter case, but
// for a name passed as the entry's short name: then it keeps its long name.
// On the test's own drive where there is one.
TEST_F(Windows, ConvertedEntryBearsTheNameAsPassedButForItsShortName)
{
    const char* letter = std::getenv("LINEND_TEST_DRIVE");
    std::string place = letter != nullptr && *letter != '\0' ? std::string(letter) + "\\SUB" : dir + "\\SUB";
    place[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(place[0])));   // q:\SUB
    std::filesystem::remove_all(place);
    ASSERT_TRUE(std::filesystem::create_directory(place));
    const bool given_case = renames_take_the_given_case(place);
    if (!given_case)
        std::printf("a name passed in other letters: the letter case not checked: %s\n", KEEPS_CASE);
    struct Case {
        const char* stored;
        const char* passed;     // null: the short name
        const char* becomes;
    };
    const Case cases[] = {
        {"T.TXT", "t.txt", "t.txt"},
        {"Mixed.Txt", "mIXED.tXT", "mIXED.tXT"},
        {"same.txt", "same.txt", "same.txt"},
        {"longfilename.txt", nullptr, "longfilename.txt"},
        {"Another Long Name.text", nullptr, "Another Long Name.text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string stored = place + "\\" + c.stored;
        write_file(stored, "a\n");
        std::string passed = c.passed != nullptr ? c.passed : "";
        if (c.passed == nullptr) {
            char short_path[MAX_PATH];
            DWORD n = GetShortPathNameA(stored.c_str(), short_path, sizeof short_path);
            ASSERT_TRUE(n > 0 && n < sizeof short_path) << GetLastError();
            passed = last_component(short_path);
            if (passed == c.stored) {
                std::printf("%s: not passed by a short name: this file system gives it none\n", c.stored);
                DeleteFileA(stored.c_str());
                continue;
            }
            std::printf("%s: passed by its short name %s\n", c.stored, passed.c_str());
        }
        RunResult r = run_linend({"-u", place + "\\" + passed});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        Names names = entries_in(place);
        ASSERT_EQ(names.size(), 1u) << "one entry, no temporary file";
        if (given_case || c.passed == nullptr || std::string(c.passed) == c.stored) {
            EXPECT_EQ(names[0], c.becomes) << "passed as " << passed;
        }
        EXPECT_EQ(read_file(place + "\\" + names[0]), "a\r\n");
        DeleteFileA((place + "\\" + names[0]).c_str());
    }
    std::filesystem::remove_all(place);
}

// One run given one file under several names: each takes the result of
// the one before, as one run per name would.
TEST_F(Windows, OneFileUnderManyNamesInOneRunIsConvertedByEach)
{
    std::filesystem::create_directory("sub");
    write_file("a.txt", "a\n");
    const std::vector<std::string> names{"a.txt", ".\\a.txt", "sub\\..\\a.txt", "./a.txt", dir + "\\a.txt",
                                         "A.TXT"};
    std::vector<std::string> args{"-u"};
    args.insert(args.end(), names.begin(), names.end());
    RunResult r = run_linend(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string expected(1, 'a');
    expected.append(names.size(), '\r').push_back('\n');
    EXPECT_EQ(read_file("a.txt"), expected);
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
}

// A file of the user's under the temporary file's name, given to a run by
// that name, in other letters, or with a dot after it that the system
// drops, first or between other files: the run neither
// converts it nor removes it, and no other file of its directory takes its
// name for a temporary file: those stay as they were, reported, while a
// file with nothing to change stays so, unreported, and a file of another
// directory is converted. Found by a pattern, it is the program's own, no
// file given: a leftover, which goes, and the files beside it convert.
TEST_F(Windows, AFileUnderTheSharedNameGivenToARunIsNeverRemovedByIt)
{
    const std::string temp = TEMP_FILE_NAME;
    const std::string exists = ": File exists\n";
    const std::string a = "a.txt: " + temp + exists;
    const std::string b = "b.txt: " + temp + exists;
    const std::vector<std::pair<Names, std::string>> cases{
        {{temp, "a.txt", "other\\o.txt"}, temp + exists + a},
        {{"a.txt", "$LINEND$.$$$", "b.txt", "u.txt", "other\\o.txt"}, a + "$LINEND$.$$$" + exists + b},
        {{"a.txt", temp + ".", "b.txt", "other\\o.txt"}, a + temp + "." + exists + b},
    };
    std::filesystem::create_directory("other");
    for (const auto& [names, reports] : cases) {
        write_file(temp, "the user's\r\n");
        write_file("a.txt", "a\r\n");
        write_file("b.txt", "b\r\n");
        write_file("u.txt", "u\n");
        write_file("other\\o.txt", "o\r\n");
        Names args{"-d"};
        args.insert(args.end(), names.begin(), names.end());
        RunResult r = run_linend(args);
        EXPECT_EQ(r.status, 2) << names[1];
        EXPECT_EQ(r.err, reports) << names[1];
        EXPECT_EQ(r.out, "") << names[1];
        EXPECT_EQ(read_file(temp), "the user's\r\n") << names[1];
        EXPECT_EQ(read_file("a.txt"), "a\r\n") << names[1];
        EXPECT_EQ(read_file("b.txt"), "b\r\n") << names[1];
        EXPECT_EQ(read_file("u.txt"), "u\n") << names[1];
        EXPECT_EQ(read_file("other\\o.txt"), "o\n") << names[1];
    }
    write_file(temp, "a killed run's\r\n");
    write_file("a.txt", "a\r\n");
    RunResult r = run_linend({"-d", "$*", "a.txt"});
    EXPECT_EQ(r.err, "") << "through a pattern";
    EXPECT_EQ(r.status, 0) << "through a pattern";
    EXPECT_FALSE(::exists(temp)) << "the leftover goes";
    EXPECT_EQ(read_file("a.txt"), "a\n");
}

// Two runs on one file, started together from two directories: one
// converts it, and the other reports it (or the shared name the first
// holds) busy, or converts the first one's result; or, where each finds
// the other holding the file as it puts its own in place, both report it
// busy and it stays as it was. Never do both exit 0 with one conversion
// lost.
TEST_F(Windows, TwoRunsOnOneFileLoseNoConversion)
{
    std::filesystem::create_directory("d1");
    std::filesystem::create_directory("d2");
    std::string original;
    for (int line = 0; original.size() < (1u << 20); ++line)
        original += "line " + std::to_string(line) + (line % 2 == 0 ? "\r\n" : "\n");
    const std::string u = conversion_model(original, ConversionMode::UnixToDos);
    const std::string d = conversion_model(original, ConversionMode::DosToUnix);
    const std::string d_then_u = conversion_model(d, ConversionMode::UnixToDos);
    ASSERT_EQ(conversion_model(u, ConversionMode::DosToUnix), original) << "-u then -d gives the original back";
    std::map<std::string, int> outcomes;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file("f", original);
        // Each names the file through its own directory, with its own
        // separator.
        StartedLinend a = start_linend_command_line("-u ..\\f", dir + "\\d1");
        StartedLinend b = start_linend_command_line("-d ../f", dir + "\\d2");
        RunResult ra = finish_linend(a), rb = finish_linend(b);
        const std::string now = read_file("f");
        const bool a_done = ra.status == 0 && ra.err.empty();
        const bool b_done = rb.status == 0 && rb.err.empty();
        // Busy: the file, or the shared name of its directory that the
        // other run holds.
        const std::string temp = TEMP_FILE_NAME;
        const bool a_busy = ra.status == 2
            && (ra.err == "..\\f: Device or resource busy\n"
                || ra.err == "..\\f: ..\\" + temp + ": Device or resource busy\n");
        const bool b_busy = rb.status == 2
            && (rb.err == "../f: Device or resource busy\n"
                || rb.err == "../f: ../" + temp + ": Device or resource busy\n");
        const bool allowed = (a_done && b_done && (now == original || now == d_then_u))
            || (a_done && b_busy && now == u) || (a_busy && b_done && now == d)
            || (a_busy && b_busy && now == original);
        EXPECT_TRUE(allowed) << "-u exited " << ra.status << " (" << ra.err << "), -d exited " << rb.status << " ("
                             << rb.err << "), the file holds "
                             << (now == original ? "the original" : now == u ? "the -u conversion"
                                     : now == d                               ? "the -d conversion"
                                     : now == d_then_u                        ? "-d then -u"
                                                                              : "something else");
        EXPECT_FALSE(exists(TEMP_FILE_NAME));
        ++outcomes[std::to_string(ra.status) + "/" + std::to_string(rb.status)];
    }
    for (const auto& [statuses, count] : outcomes)
        std::printf("-u/-d exited %s: %d rounds\n", statuses.c_str(), count);
}

// The access of a converted file: its own DACL, whichever directory the
// temporary file was made in, here and on the test's own drive; named
// streams; the private start of a new file.
class WindowsAccess : public Windows {
protected:
    void SetUp() override
    {
        Windows::SetUp();
        user = current_user();
        // What is made in the scratch directory may take an entry that
        // gives everyone everything.
        ASSERT_TRUE(set_dacl(".", "D:(A;OICI;FA;;;WD)(A;OICI;FA;;;" + user + ")"));
    }
    std::string user;
};

TEST_F(WindowsAccess, ConvertedFileKeepsItsOwnAccessControlList)
{
    std::vector<std::string> places{"."};
    if (const char* letter = std::getenv("LINEND_TEST_DRIVE"))
        places.push_back(letter);
    else
        std::printf("not checked on another drive: no drive letter of the test's own (LINEND_TEST_DRIVE)\n");
    for (const std::string& place : places) {
        SCOPED_TRACE(place);
        const std::string name = place + "\\acl.txt";
        write_file(name, "a\r\n");
        // The user may do all, everyone else read and write; no entry
        // inherited. Neither a new file nor a private one has this list.
        ASSERT_TRUE(set_dacl(name, "D:P(A;;FA;;;" + user + ")(A;;FRFW;;;WD)"));
        std::string before = dacl_of(name);
        ASSERT_NE(before, "<failed>");
        RunResult r = run_linend({"-d", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(name), "a\n");
        EXPECT_EQ(dacl_of(name), before);
        DeleteFileA(name.c_str());
    }
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
}

TEST_F(WindowsAccess, NamedStreamsAreKept)
{
    DWORD flags = 0;
    ASSERT_TRUE(GetVolumeInformationA(nullptr, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
    if ((flags & FILE_NAMED_STREAMS) == 0)
        GTEST_SKIP() << "skipped: this file system keeps no named streams (Wine's keep none)";
    write_file("streams.txt", "a\r\n");
    write_file("streams.txt:extra", "kept\r\n");
    RunResult r = run_linend({"-d", "streams.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("streams.txt"), "a\n");
    EXPECT_EQ(read_file("streams.txt:extra"), "kept\r\n");
}

TEST_F(WindowsAccess, ANewFileIsMadePrivate)
{
    HANDLE h = CreateFileA("new.txt", GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(dacl_of("new.txt").find(";;;WD)"), std::string::npos) << "everyone has an entry at first";
    EXPECT_TRUE(file_make_private(reinterpret_cast<FileHandle>(h)).ok());
    std::string dacl = dacl_of("new.txt");
    EXPECT_EQ(dacl.find(";;;WD)"), std::string::npos) << dacl;
    EXPECT_NE(dacl.find("(A;;FA;;;" + user + ")"), std::string::npos) << dacl;
    CloseHandle(h);
}

// Names between the program's UTF-8 and the system's UTF-16: every
// character, a surrogate pair as one character of four bytes, and a
// surrogate without its pair, which a name may hold, as a character of
// its own, both ways.
TEST_F(Windows, NamesGoBetweenUtf8AndUtf16Unchanged)
{
    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    const Case cases[] = {
        {"", L""},
        {"a.txt", L"a.txt"},
        {"\u0436\u0443\u043A.txt", L"\u0436\u0443\u043A.txt"},
        {"\u65E5\u672C", L"\u65E5\u672C"},
        {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
        {"\xED\xA0\xBD.txt", L"\xD83D.txt"},       // a high surrogate alone
        {"x\xED\xB8\x80", L"x\xDE00"},             // a low one
        {"\xED\xB8\x80\xED\xA0\xBD", L"\xDE00\xD83D"},   // in the wrong order: two
        {"\xEF\xBF\xBF\xC2\x80\x7F", L"\xFFFF\x0080\x007F"},
    };
    for (const Case& c : cases) {
        std::wstring wide;
        EXPECT_EQ(widen(c.utf8, &wide).number, 0) << c.utf8;
        EXPECT_TRUE(wide == c.utf16) << c.utf8;
        std::string narrowed = "left over";
        EXPECT_EQ(narrow(c.utf16.data(), c.utf16.size(), &narrowed).number, 0) << c.utf8;
        EXPECT_EQ(narrowed, c.utf8);
    }
    for (const char* bytes : {"\x95\x5C", "a\xC0\x80", "\xE6\x97", "\xF8\x88\x80\x80\x80", "\xF4\x90\x80\x80", "\x80"}) {
        std::wstring wide;
        EXPECT_EQ(widen(bytes, &wide).number, EILSEQ) << "bytes that are no UTF-8: " << bytes;
    }
}

// A path whose full form is too long for the usual one (MAX_PATH) is
// given to the system in the long form; any other as it was given, which
// the system reads by its own rules (NUL, a dot at the end).
TEST_F(Windows, PathsTooLongForTheUsualFormAreGivenInTheLongOne)
{
    const std::wstring here = wide_text(dir);
    const std::string drive = dir.substr(0, 2);
    const std::wstring wide_drive = here.substr(0, 2);
    const std::string a200(200, 'a'), b200(200, 'b');
    const std::wstring wa200(200, L'a'), wb200(200, L'b');
    struct Case {
        std::string path;
        std::wstring given;
    };
    const Case cases[] = {
        {"a.txt", L"a.txt"},
        {"NUL", L"NUL"},
        {"dotted.txt.", L"dotted.txt."},
        {"sub/../a.txt", L"sub/../a.txt"},
        {a200 + "/" + b200, L"\\\\?\\" + here + L"\\" + wa200 + L"\\" + wb200},
        {a200 + "\\.\\x\\..\\" + b200 + "\\*.txt", L"\\\\?\\" + here + L"\\" + wa200 + L"\\" + wb200 + L"\\*.txt"},
        {drive + "\\" + a200 + "\\" + b200, L"\\\\?\\" + wide_drive + L"\\" + wa200 + L"\\" + wb200},
        {"\\\\server\\share\\" + a200 + "\\" + b200, L"\\\\?\\UNC\\server\\share\\" + wa200 + L"\\" + wb200},
        {"\\\\?\\C:\\" + a200 + "\\" + b200, L"\\\\?\\C:\\" + wa200 + L"\\" + wb200},
        {"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
    };
    for (const Case& c : cases) {
        std::wstring wide;
        ASSERT_EQ(widen_path(c.path, &wide).number, 0) << c.path;
        EXPECT_TRUE(wide == c.given) << c.path << " is given as " << utf8_text(wide);
    }
}

// What a report's bytes become on their way out: on a console, UTF-16,
// which it shows whatever its code page; in a file or a pipe, UTF-8, with
// a surrogate of a name, which UTF-8 has no character for, as U+FFFD.
TEST_F(Windows, ReportsAreInUtf16OnAConsoleAndInUtf8Elsewhere)
{
    struct Case {
        std::string report;
        std::wstring console;
        std::string file;
    };
    const Case cases[] = {
        {"a.txt: No such file or directory\n", L"a.txt: No such file or directory\n",
         "a.txt: No such file or directory\n"},
        {"\u0436\u0443\u043A: x\n", L"\u0436\u0443\u043A: x\n", "\u0436\u0443\u043A: x\n"},
        {"\xF0\x9F\x98\x80\u65E5", L"\xD83D\xDE00\u65E5", "\xF0\x9F\x98\x80\u65E5"},
        {"a\xED\xA0\xBD" "b", L"a\xD83D" L"b", "a\xEF\xBF\xBD" "b"},
        {"\xFF\xE6\x97", L"\xFFFD\xFFFD\xFFFD", "\xFF\xE6\x97"},
    };
    for (const Case& c : cases) {
        wchar_t out[64];
        std::size_t taken = 0;
        std::size_t units = console_text(c.report.data(), c.report.size(), out, 64, &taken);
        EXPECT_TRUE(std::wstring(out, units) == c.console) << c.report;
        EXPECT_EQ(taken, c.report.size());
        std::string file = c.report;
        file_text(file.data(), file.size());
        EXPECT_EQ(file, c.file);
    }
    // A buffer that is full takes only whole characters.
    const std::string pair = "a\xF0\x9F\x98\x80";
    wchar_t out[2];
    std::size_t taken = 0;
    EXPECT_EQ(console_text(pair.data(), pair.size(), out, 2, &taken), 1u);
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(console_text(pair.data() + 1, pair.size() - 1, out, 2, &taken), 2u);
    EXPECT_EQ(taken, 4u);
}

// Names of every kind of character, as a user names them on the command
// line and as a pattern finds them, and a path of 300 characters, longer
// than the usual form takes: each converted, its entry under the same
// name, and a missing one reported under its name, in UTF-8. Run also in
// code page 932, whose characters these are only in part.
class EveryName : public Windows {
protected:
    // `name` (relative, '\' between its components) as the system takes
    // it at any length.
    std::string whole(const std::string& name) const { return "\\\\?\\" + dir + "\\" + name; }
    void make_directories(const std::string& name)
    {
        for (std::size_t at = name.find('\\'); at != std::string::npos; at = name.find('\\', at + 1))
            ASSERT_TRUE(CreateDirectoryW(wide_text(whole(name.substr(0, at))).c_str(), nullptr) != 0
                        || GetLastError() == ERROR_ALREADY_EXISTS)
                << name.substr(0, at);
    }
};

TEST_F(EveryName, ByNameAndByPatternConvertedAndReported)
{
    const std::string cyrillic = "\u0436\u0443\u043A.txt";
    const std::string japanese = "\u65E5\u672C\u8A9E.txt";
    const std::string emoji = "\xF0\x9F\x98\x80 and \xF0\x9F\x90\x9B.txt";
    const std::string accents = "\u00E9t\u00E9 \u00C0 \u0160koda.txt";
    // 300 characters: 119, 99 and 80 of them, each component short enough
    // for a Unix file system under Wine.
    std::string long_path = std::string(119, 'd') + "\\";
    for (int i = 0; i < 99; ++i)
        long_path += "\u0436";
    long_path += "\\";
    for (int i = 0; i < 76; ++i)
        long_path += "\u65E5";
    long_path += ".txt";
    ASSERT_EQ(wide_text(long_path).size(), 300u);
    HANDLE probe = CreateFileW(wide_text(cyrillic).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "skipped: this system could not store the name " << cyrillic << " (error " << GetLastError()
                     << "; Wine stores names in the character set of its Unix locale, which is to be UTF-8)";
    CloseHandle(probe);
    DeleteFileW(wide_text(cyrillic).c_str());
    const Names names{cyrillic, japanese, emoji, accents, "sub\\" + cyrillic, long_path};
    for (const std::string& name : names) {
        std::wstring wide;
        ASSERT_TRUE(widen(name, &wide).ok());
        SCOPED_TRACE(std::to_string(wide.size()) + " characters: " + name.substr(0, 60));
        make_directories(name);
        const std::size_t base = name.rfind('\\') + 1;    // 0 without one
        const std::string directory = name.substr(0, base);
        // Its first character and a wildcard.
        std::size_t first = base + 1;
        while ((static_cast<unsigned char>(name[first]) & 0xC0) == 0x80)
            ++first;
        const std::string pattern = directory + name.substr(base, first - base) + "*";
        write_file(whole(name), "a\r\nb\r\n");
        RunResult r = run_linend({"-d", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(whole(name)), "a\nb\n") << "by name";
        r = run_linend_command_line("-u " + pattern);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(whole(name)), "a\r\nb\r\n") << "by the pattern " << pattern;
        const std::string listed = directory.empty() ? "." : whole(directory.substr(0, directory.size() - 1));
        EXPECT_EQ(entries_in(listed), Names{name.substr(base)}) << "under its own name, with no other entry";
        const std::string missing = directory + "\u043D\u0435\u0442 " + name.substr(base);
        r = run_linend({"-d", missing});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, missing + ": No such file or directory\n");
        std::filesystem::remove(native_path(whole(name)));
    }
}

// A name with a surrogate without its pair, which a name on Windows may
// hold but UTF-8 has no character for, reaches the system as it was
// given (no file system under Wine stores one, so it is named missing),
// and is reported with U+FFFD in its place.
TEST_F(EveryName, ASurrogateWithoutItsPairIsReportedAsUFFFD)
{
    for (const wchar_t* name : {L"lone\xD800.txt", L"\xDE00x", L"\xDE00\xD83D.txt"}) {
        RunResult r = run_linend_wide_command_line(std::wstring(L"-d \"") + name + L"\"");
        std::string shown;
        for (const wchar_t* p = name; *p != L'\0'; ++p)
            shown += *p >= 0xD800 && *p <= 0xDFFF ? "\xEF\xBF\xBD" : std::string(1, static_cast<char>(*p));
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.err, shown + ": No such file or directory\n");
    }
}

// On a CD drive a pattern's names are put in lower case letter by letter
// as the code page has the letters: a letter of one byte there by the
// code page's own table, as when names were taken in the code page; a
// character of two bytes there, or one the code page lacks, stays as
// found. Where a name in lower case would take other bytes, it stays too.
TEST_F(EveryName, OnACdDriveLettersArePutInLowerCaseAsTheCodePageHasThem)
{
    const char* letter = std::getenv("LINEND_TEST_CD_DRIVE");
    if (letter == nullptr || *letter == '\0')
        GTEST_SKIP() << "skipped: no CD drive of the test's own (LINEND_TEST_CD_DRIVE)";
    struct Case {
        const char* found;
        const char* in_1252;
        const char* in_932;
    };
    const Case cases[] = {
        {"\u00C9T\u00C9.TXT", "\u00E9t\u00E9.txt", "\u00C9t\u00C9.txt"},
        {"\u0160KODA.TXT", "\u0161koda.txt", "\u0160koda.txt"},
        {"\u0416\u0423\u041A.TXT", "\u0416\u0423\u041A.txt", "\u0416\u0423\u041A.txt"},
        {"\uFF83\uFF7D\uFF84.TXT", "\uFF83\uFF7D\uFF84.txt", "\uFF83\uFF7D\uFF84.txt"},
        {"\u65E5\u672C.TXT", "\u65E5\u672C.txt", "\u65E5\u672C.txt"},
        {"\xF0\x9F\x98\x80.TXT", "\xF0\x9F\x98\x80.txt", "\xF0\x9F\x98\x80.txt"},
    };
    const UINT code_page = GetACP();
    if (code_page != 1252 && code_page != 932)
        GTEST_SKIP() << "skipped: the active code page is " << code_page << ", neither 1252 nor 932";
    const std::string place = std::string(letter) + "\\NAMES";
    std::filesystem::remove_all(native_path(place));
    ASSERT_TRUE(std::filesystem::create_directory(native_path(place)));
    Names expected{"-d"};
    for (const Case& c : cases) {
        write_file(place + "\\" + c.found, "x\r\n");
        expected.push_back(place + "\\" + (code_page == 1252 ? c.in_1252 : c.in_932));
    }
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(sorted(expand({"-d", place + "\\*.TXT"})), expected);
    RunResult r = run_linend_command_line("-d " + place + "\\*.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const Case& c : cases)
        EXPECT_EQ(read_file(place + "\\" + c.found), "x\n") << c.found;
    std::filesystem::remove_all(native_path(place));
}

// Names whose bytes could end a report line or steer a terminal, given on
// the command line (no file can hold them here): each such byte is shown
// as a backslash escape, and each backslash, in such a name only, as two;
// every other name as it is, in UTF-8.
TEST_F(Windows, ReportsShowEveryNameSoThatNoneForgesALine)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a\nforged.txt", "a\\nforged.txt"},
        {"\033[2Jred.txt", "\\033[2Jred.txt"},
        {"tab\there\r.txt", "tab\\there\\r.txt"},
        {"sub\\a\x01.txt", "sub\\\\a\\001.txt"},
        {"sub\\plain.txt", "sub\\plain.txt"},
        {"\xd0\xb6\xd1\x83\xd0\xba-missing.txt", "\xd0\xb6\xd1\x83\xd0\xba-missing.txt"},
    };
    for (const auto& [name, shown] : cases) {
        RunResult r = run_linend({"-d", name});
        EXPECT_EQ(r.status, 2) << shown;
        std::size_t colon = r.err.rfind(": ");
        EXPECT_EQ(r.err.substr(0, colon == std::string::npos ? 0 : colon), shown) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

} // namespace
