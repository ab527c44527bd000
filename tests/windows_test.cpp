// What only Windows has: its command line, drive letters, backslashes,
// hidden and system files, code pages, and the rewrite in its file system.
#include "support.h"

#include "cli/cli.h"
#include "convert/rewrite.h"
#include "platform/code_page.h"
#include "platform/dir_search.h"
#include "platform/drive.h"
#include "platform/file_access.h"
#include "platform/file_ops.h"
#include "platform/startup.h"
#include "platform/windows_startup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <windows.h>
#include <sddl.h>

namespace {

using Names = std::vector<std::string>;

Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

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

TEST_F(Windows, DoubleByteCodePage932ForReal)
{
    if (GetACP() != 932)
        GTEST_SKIP() << "skipped: the active code page is " << GetACP() << ", not 932 (run with LANG=ja_JP.UTF-8)";
    EXPECT_NE(lead_byte_table()[0x95], 0);
    EXPECT_EQ(lead_byte_table()['A'], 0);
    const char name[] = "\x95\x5C" "1.txt";   // a character whose second byte is '\'
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "skipped: the name could not be stored (error " << GetLastError()
                     << "; Wine needs the Unix locale ja_JP.UTF-8 for it)";
    DWORD written;
    WriteFile(h, "x\r\n", 3, &written, nullptr);
    CloseHandle(h);
    EXPECT_EQ(expand({"-d", "\x95\x5C*.txt"}), (Names{"-d", name}));
    RunResult r = run_linend_command_line("-d \x95\x5C*.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(name), "x\n");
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

TEST_F(Windows, RewriteKeepsTimesAtFullPrecisionAndAttributes)
{
    write_file("a.txt", "a\r\n");
    HANDLE h = CreateFileA("a.txt", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME when{0x12345679u, 0x01D5ABCDu};   // an odd count of 100 ns ticks
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA("a.txt", FILE_ATTRIBUTE_HIDDEN));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(convert_file("a.txt", ConversionMode::DosToUnix));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    FILETIME after = mtime("a.txt");
    EXPECT_EQ(after.dwLowDateTime, when.dwLowDateTime);
    EXPECT_EQ(after.dwHighDateTime, when.dwHighDateTime);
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
    // The temporary file named as the file is converted, never emptied.
    write_file(TEMP_FILE_NAME, "t\r\n");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(convert_file(TEMP_FILE_NAME, ConversionMode::DosToUnix));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(TEMP_FILE_NAME), "t\n");
}

TEST_F(Windows, TemporaryFileOfALiveRunIsWaitedForNeverRemoved)
{
    // Held as a run holds it: shared with nobody.
    HANDLE held = CreateFileA(TEMP_FILE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(held, "held", 4, &written, nullptr));
    write_file("a.txt", "a\n");
    struct Holder {
        HANDLE file;
        bool there_while_held;
    } holder{held, false};
    HANDLE thread = CreateThread(nullptr, 0, [](void* data) -> DWORD {
        auto* h = static_cast<Holder*>(data);
        Sleep(1500);
        // The run started meanwhile has not taken it away.
        h->there_while_held = GetFileAttributesA(TEMP_FILE_NAME) != INVALID_FILE_ATTRIBUTES;
        CloseHandle(h->file);
        return 0;
    }, &holder, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    RunResult r = run_linend({"-u", "a.txt"});
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_TRUE(holder.there_while_held);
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
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(TEMP_FILE_NAME) + ": File exists\n");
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
    ASSERT_TRUE(directory_open("sub", &directory)) << last_error();
    EXPECT_EQ(directory.path, "sub");
    EXPECT_FALSE(MoveFileExA("sub", "moved", 0)) << "renamed while held";
    EXPECT_FALSE(RemoveDirectoryA("sub")) << "removed while held";
    // Its entries come and go all the same.
    EXPECT_TRUE(MoveFileExA("sub\\a.txt", "sub\\b.txt", 0));
    write_file("sub\\c.txt", "c");
    EXPECT_TRUE(DeleteFileA("sub\\c.txt"));
    FileStatus entry, named;
    ASSERT_TRUE(file_entry_status(directory, "b.txt", &entry));
    ASSERT_TRUE(file_link_status("sub\\b.txt", &named));
    EXPECT_TRUE(same_file(entry, named));
    EXPECT_TRUE(entry.is_regular);
    EXPECT_EQ(entry.links, 1u);
    EXPECT_FALSE(file_entry_status(directory, "a.txt", &entry));
    EXPECT_EQ(last_error(), ENOENT);
    directory_close(directory);
    EXPECT_EQ(directory.handle, INVALID_FILE_HANDLE);
    EXPECT_TRUE(MoveFileExA("sub", "moved", 0)) << "let go when closed";

    const std::pair<const char*, int> refused[] = {
        {"moved\\b.txt", ENOTDIR},
        {"missing", ENOENT},
    };
    for (auto [path, error] : refused) {
        EXPECT_FALSE(directory_open(path, &directory)) << path;
        EXPECT_EQ(last_error(), error) << path;
    }
}

TEST_F(Windows, FileBeingReadIsHeldAgainstWritesAndReplacement)
{
    write_file("a.txt", "a\r\n");
    write_file("other.txt", "other");
    FileHandle input = INVALID_FILE_HANDLE;
    ASSERT_TRUE(file_open_read("a.txt", &input));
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
    for (const Attempt& a : attempts) {
        EXPECT_FALSE(a.attempt()) << a.what;
        EXPECT_EQ(read_file("a.txt"), "a\r\n") << a.what;
    }
    HANDLE reader = CreateFileA("a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "others may read it";
    CloseHandle(reader);
    EXPECT_TRUE(file_close(input));
    for (const Attempt& a : attempts) {
        write_file("a.txt", "a\r\n");
        write_file("other.txt", "other");
        EXPECT_TRUE(a.attempt()) << a.what << ", once it is let go";
        DeleteFileA("b.txt");
    }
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
    EXPECT_TRUE(file_make_private(reinterpret_cast<FileHandle>(h)));
    std::string dacl = dacl_of("new.txt");
    EXPECT_EQ(dacl.find(";;;WD)"), std::string::npos) << dacl;
    EXPECT_NE(dacl.find("(A;;FA;;;" + user + ")"), std::string::npos) << dacl;
    CloseHandle(h);
}

} // namespace
