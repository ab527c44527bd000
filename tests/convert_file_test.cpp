// The in-place rewrite of one file: what it keeps, and what every failure
// leaves behind.
#include "support.h"

#include "convert/rewrite.h"
#include "platform/temp_file.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Mode = ConversionMode;

struct stat status_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

void set_mtime(const std::string& path, time_t seconds, long nanoseconds)
{
    struct timespec times[2] = {{seconds - 1000, 5}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> directory_names(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    EXPECT_NE(d, nullptr) << path;
    while (d != nullptr) {
        struct dirent* e = readdir(d);
        if (e == nullptr)
            break;
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return names;
}

class ConvertFile : public ScratchDir {
protected:
    // Converts `name`, returning what it wrote on the error stream.
    std::string convert(const std::string& name, Mode mode, bool expect_success = true)
    {
        ::testing::internal::CaptureStderr();
        bool converted = convert_file(name.c_str(), mode);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(converted, expect_success) << name << ": " << err;
        return err;
    }
    void expect_no_temp_file() { EXPECT_FALSE(exists(TEMP_FILE_NAME)); }
};

TEST_F(ConvertFile, ConvertsAndKeepsTheModificationTimeToTheNanosecond)
{
    write_file("a.txt", "one\r\ntwo\r\n\x1a");
    set_mtime("a.txt", 1600000000, 123456789);
    ino_t before = status_of("a.txt").st_ino;
    EXPECT_EQ(convert("a.txt", Mode::DosToUnix), "");
    struct stat after = status_of("a.txt");   // before reading it sets the access time
    EXPECT_EQ(read_file("a.txt"), "one\ntwo\n\x1a");
    EXPECT_NE(after.st_ino, before) << "the file is a new one";
    EXPECT_EQ(after.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(after.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(after.st_atim.tv_nsec, 123456789);
    expect_no_temp_file();
}

TEST_F(ConvertFile, FileWithNothingToChangeKeepsItsInodeAndLinksWithAccessTimeSet)
{
    const std::pair<const char*, Mode> cases[] = {
        {"", Mode::DosToUnix},
        {"no line ending", Mode::UnixToDos},
        {"a\nb\n", Mode::DosToUnix},          // a Unix file under -d
        {"a\nb\rc\r", Mode::DosToUnix},       // lone CRs, one at the end
        {"a\nb\n", Mode::DeleteCr},
        {"a\rb\r", Mode::UnixToDos},
        {"a\rb\r", Mode::DeleteLf},
    };
    for (const auto& [content, mode] : cases) {
        unlink("f");
        unlink("hard");
        write_file("f", content);
        ASSERT_EQ(link("f", "hard"), 0);
        set_mtime("f", 1500000000, 42);
        ino_t inode = status_of("f").st_ino;
        EXPECT_EQ(convert("f", mode), "");
        struct stat st = status_of("f");
        EXPECT_EQ(st.st_ino, inode) << "not replaced: " << content;
        EXPECT_EQ(st.st_nlink, 2u) << content;
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 42);
        EXPECT_EQ(st.st_atim.tv_sec, 1500000000) << "access time set to the modification time";
        EXPECT_EQ(st.st_atim.tv_nsec, 42);
        EXPECT_EQ(read_file("f"), content);
        expect_no_temp_file();
    }
}

TEST_F(ConvertFile, FileWithNothingToChangeThatIsNotOursIsLeftEntirelyAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: a file of another owner needs root to set up";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    write_file("f", "a\nb\n");
    ASSERT_EQ(chmod("f", 0644), 0);
    set_mtime("f", 1500000000, 42);
    ino_t inode = status_of("f").st_ino;
    // As another user, who may replace the file but not set its times.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        _exit(convert_file("f", Mode::DosToUnix) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st = status_of("f");
    EXPECT_EQ(st.st_ino, inode) << "not rewritten";
    EXPECT_EQ(st.st_uid, 0u) << "its owner kept";
    EXPECT_EQ(st.st_mtim.tv_nsec, 42);
    EXPECT_EQ(read_file("f"), "a\nb\n");
    expect_no_temp_file();
}

TEST_F(ConvertFile, FirstChangeAnywhereGivesTheExactBytes)
{
    // Around the page, the read buffer and a few of them; the unchanged
    // start is copied, the rest converted.
    const std::size_t READ = 256 * 1024;
    const std::size_t offsets[] = {0, 1, 4095, 4096, READ - 1, READ, READ + 1, 3 * READ + 5, 5 << 20};
    for (std::size_t at : offsets) {
        std::string base;
        for (std::size_t i = 0; base.size() < at; ++i)
            base += static_cast<char>('a' + i % 23);
        base.resize(at);
        for (Mode mode : {Mode::DosToUnix, Mode::UnixToDos, Mode::MacToUnix, Mode::MacToDos, Mode::UnixToMac,
                          Mode::DeleteCr, Mode::DeleteLf}) {
            // The first change at `at`, with more text and changes after it.
            bool lf_first = mode == Mode::UnixToDos || mode == Mode::UnixToMac || mode == Mode::DeleteLf;
            std::string content = base + (lf_first ? "\n" : "\r\n") + "tail\r\nend\n\r";
            write_file("f", content);
            EXPECT_EQ(convert("f", mode), "");
            EXPECT_TRUE(read_file("f") == conversion_model(content, mode))
                << "first change at " << at << ", mode " << static_cast<int>(mode);
        }
    }
    // A CR at the end of one read and the LF at the start of the next.
    std::string straddle = std::string(READ - 1, 'x') + "\r\n" + std::string(10, 'y');
    write_file("f", straddle);
    EXPECT_EQ(convert("f", Mode::DosToUnix), "");
    EXPECT_TRUE(read_file("f") == conversion_model(straddle, Mode::DosToUnix));
    std::string lone = std::string(READ - 1, 'x') + "\ry";
    write_file("f", lone);
    ino_t inode = status_of("f").st_ino;
    EXPECT_EQ(convert("f", Mode::DosToUnix), "");
    EXPECT_EQ(status_of("f").st_ino, inode) << "a lone CR at the end of a read is no change";
}

TEST_F(ConvertFile, KeepsPermissionBits)
{
    for (mode_t mode : {0600, 0755, 0640, 0444}) {
        write_file("f", "x\n");
        ASSERT_EQ(chmod("f", mode), 0);
        EXPECT_EQ(convert("f", Mode::UnixToDos), "");
        EXPECT_EQ(status_of("f").st_mode & 07777, mode);
        EXPECT_EQ(read_file("f"), "x\r\n");
    }
}

TEST_F(ConvertFile, KeepsOwnerAndGroupWhereItMaySetThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: giving a file to another owner needs root";
    write_file("f", "x\n");
    ASSERT_EQ(chown("f", 65534, 65534), 0);
    ASSERT_EQ(chmod("f", 04750), 0);
    EXPECT_EQ(convert("f", Mode::UnixToDos), "");
    struct stat st = status_of("f");
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 04750u);
}

TEST_F(ConvertFile, FileInAnotherDirectoryEndsUpAtItsPath)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_file("sub/a.txt", "a\rb\r");
    EXPECT_EQ(convert("sub/a.txt", Mode::MacToUnix), "");
    EXPECT_EQ(read_file("sub/a.txt"), "a\nb\n");
    expect_no_temp_file();
    EXPECT_FALSE(exists(std::string("sub/") + TEMP_FILE_NAME));
}

TEST_F(ConvertFile, FilesThatCannotBeOpenedAreReportedAndLeftAlone)
{
    ASSERT_EQ(mkdir("dir", 0755), 0);
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    const std::pair<std::string, std::string> cases[] = {
        {"missing.txt", "missing.txt: No such file or directory\n"},
        {"", "No such file or directory\n"},
        {"dir", "dir: Is a directory\n"},
        // A FIFO without a writer must neither block nor be replaced.
        {"fifo", "fifo: Operation not supported\n"},
        {"/dev/null", "/dev/null: Operation not supported\n"},
    };
    for (const auto& [name, report] : cases) {
        EXPECT_EQ(convert(name, Mode::DosToUnix, false), report);
        expect_no_temp_file();
    }
    EXPECT_TRUE(S_ISFIFO(status_of("fifo").st_mode));
    EXPECT_TRUE(S_ISDIR(status_of("dir").st_mode));
}

TEST_F(ConvertFile, StaleTemporaryFileIsReplacedAndGoneAfterwards)
{
    write_file(TEMP_FILE_NAME, std::string(10000, 'z'));
    ASSERT_EQ(chmod(TEMP_FILE_NAME, 0444), 0);
    write_file("a.txt", "a\n");
    EXPECT_EQ(convert("a.txt", Mode::UnixToDos), "");
    EXPECT_EQ(read_file("a.txt"), "a\r\n");
    expect_no_temp_file();
}

TEST_F(ConvertFile, SymbolicLinkAtTheTemporaryNameIsNeverWrittenThrough)
{
    write_file("victim", "precious\n");
    ASSERT_EQ(symlink("victim", TEMP_FILE_NAME), 0);
    write_file("a.txt", "a\n");
    EXPECT_EQ(convert("a.txt", Mode::UnixToDos, false), "a.txt: " + std::string(TEMP_FILE_NAME) + ": File exists\n");
    EXPECT_EQ(read_file("victim"), "precious\n");
    EXPECT_EQ(read_file("a.txt"), "a\n");
    EXPECT_TRUE(S_ISLNK(status_of(TEMP_FILE_NAME).st_mode));
}

TEST_F(ConvertFile, FifoAtTheTemporaryNameIsRefusedWithoutBlocking)
{
    ASSERT_EQ(mkfifo(TEMP_FILE_NAME, 0600), 0);
    write_file("a.txt", "a\n");
    EXPECT_EQ(convert("a.txt", Mode::UnixToDos, false), "a.txt: " + std::string(TEMP_FILE_NAME) + ": File exists\n");
    EXPECT_EQ(read_file("a.txt"), "a\n");
    // In the file's own directory, whatever the current one.
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(mkfifo("sub/$linend$.$$$", 0600), 0);
    write_file("sub/b.txt", "b\n");
    EXPECT_EQ(convert("sub/b.txt", Mode::UnixToDos, false), "sub/b.txt: sub/$linend$.$$$: File exists\n");
    EXPECT_EQ(read_file("sub/b.txt"), "b\n");
}

// The temporary file's name named as a file: its converted file could
// take its place only once it had lost its name. Left as it was, neither
// emptied nor converted; the same name in other letters is another file
// here, converted as any.
TEST_F(ConvertFile, TheTemporaryFileNamedAsAFileIsLeftAsItWas)
{
    write_file("$LINEND$.$$$", "three\r\n");
    EXPECT_EQ(convert("$LINEND$.$$$", Mode::DosToUnix), "");
    EXPECT_EQ(read_file("$LINEND$.$$$"), "three\n");
    for (std::string name : {std::string(TEMP_FILE_NAME), "./" + std::string(TEMP_FILE_NAME)}) {
        write_file(TEMP_FILE_NAME, "one\r\ntwo\r\n");
        ino_t before = status_of(TEMP_FILE_NAME).st_ino;
        EXPECT_EQ(convert(name, Mode::DosToUnix, false), name + ": File exists\n");
        EXPECT_EQ(read_file(TEMP_FILE_NAME), "one\r\ntwo\r\n") << name;
        EXPECT_EQ(status_of(TEMP_FILE_NAME).st_ino, before) << name;
    }
}

TEST_F(ConvertFile, TemporaryFileIsPrivateWhileItIsWritten)
{
    // A stale temporary file readable by all must not lend the new one its mode.
    write_file(TEMP_FILE_NAME, "");
    ASSERT_EQ(chmod(TEMP_FILE_NAME, 0666), 0);
    write_file("secret", "x\n");
    ASSERT_EQ(chmod("secret", 0600), 0);
    EXPECT_EQ(convert("secret", Mode::UnixToDos), "");
    EXPECT_EQ(status_of("secret").st_mode & 0777, 0600u);
}

// The temporary file is made beside the file: a current directory that
// cannot take it, read-only, or too small for the file, stops nothing, and
// nothing is made there.
TEST_F(ConvertFile, CurrentDirectoryThatCannotTakeTheFileStopsNothing)
{
    ASSERT_EQ(mkdir("files", 0755), 0);
    TmpfsMount cwd(dir + "/cwd", "size=64k");
    if (cwd.mounted()) {
        ASSERT_TRUE(cwd.remount("ro"));
    } else if (geteuid() != 0) {
        ASSERT_EQ(chmod("cwd", 0555), 0);  // made by the attempt to mount
    } else {
        GTEST_SKIP() << "skipped: root passes permission checks and no tmpfs could be mounted ("
                     << cwd.why() << ")";
    }
    std::string content(200000, '\n');
    write_file("files/big.txt", content);
    write_file("files/a.txt", "a\n");
    set_mtime("files/big.txt", 1400000000, 7);
    ASSERT_EQ(chdir("cwd"), 0);
    EXPECT_EQ(convert("../files/a.txt", Mode::UnixToDos), "");
    EXPECT_EQ(convert("../files/big.txt", Mode::UnixToDos), "");
    EXPECT_EQ(directory_names("."), std::vector<std::string>{});
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(read_file("files/a.txt"), "a\r\n");
    EXPECT_TRUE(read_file("files/big.txt") == conversion_model(content, Mode::UnixToDos));
    EXPECT_EQ(status_of("files/big.txt").st_mtim.tv_nsec, 7);
    EXPECT_EQ(directory_names("files").size(), 2u);
}

TEST_F(ConvertFile, FileOnAnotherFileSystemIsConvertedInPlace)
{
    TmpfsMount other(dir + "/other");
    SKIP_UNLESS_MOUNTED(other);
    write_file("other/a.txt", "a\r\nb\r\n");
    ASSERT_EQ(chmod("other/a.txt", 0751), 0);
    set_mtime("other/a.txt", 1300000000, 999999999);
    EXPECT_EQ(convert("other/a.txt", Mode::DosToUnix), "");
    EXPECT_EQ(read_file("other/a.txt"), "a\nb\n");
    struct stat st = status_of("other/a.txt");
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
    expect_no_temp_file();
    EXPECT_EQ(directory_names("other"), std::vector<std::string>{"a.txt"})
        << "nothing but the file is left in its directory";
    // An unchanged start longer than a read, copied from one file system
    // into the temporary file on the other.
    std::string content = std::string(600000, 'x') + "\r\n" + std::string(1000, 'y');
    write_file("other/b.txt", content);
    EXPECT_EQ(convert("other/b.txt", Mode::DosToUnix), "");
    EXPECT_TRUE(read_file("other/b.txt") == conversion_model(content, Mode::DosToUnix));
    expect_no_temp_file();
}

TEST_F(ConvertFile, FullDiskBesideTheFileLeavesItAsItWas)
{
    TmpfsMount small(dir + "/small", "size=64k");
    SKIP_UNLESS_MOUNTED(small);
    std::string content(40000, '\n');
    write_file("small/a.txt", content);
    EXPECT_EQ(convert("small/a.txt", Mode::UnixToDos, false), "small/a.txt: No space left on device\n");
    EXPECT_EQ(read_file("small/a.txt"), content);
    EXPECT_EQ(directory_names("small"), std::vector<std::string>{"a.txt"});
    expect_no_temp_file();
}

TEST_F(ConvertFile, ReadOnlyFileSystemOfTheFileLeavesItAsItWas)
{
    TmpfsMount other(dir + "/ro");
    SKIP_UNLESS_MOUNTED(other);
    write_file("ro/a.txt", "a\n");
    ASSERT_TRUE(other.remount("ro"));
    EXPECT_EQ(convert("ro/a.txt", Mode::UnixToDos, false), "ro/a.txt: Read-only file system\n");
    EXPECT_EQ(read_file("ro/a.txt"), "a\n");
    expect_no_temp_file();
}

} // namespace

namespace {

// Many files in one run, more than are converted ahead at a time: files
// that fail among them (missing, a directory, named twice) are reported
// in the order named, each converted file is exact, and the run needs
// little stack.
TEST_F(ConvertFile, ManyFilesInOneRunAreConvertedAndReportedInTheOrderNamed)
{
    auto file = [](int i) {
        std::string name("f");
        name += std::to_string(i);
        return name += ".txt";
    };
    auto line = [](int i, const char* ending) {
        std::string text("line ");
        text += std::to_string(i);
        return text += ending;
    };
    std::string args;
    std::string expected_err;
    for (int i = 0; i < 150; ++i) {
        std::string name = file(i);
        if (i % 37 == 5) {
            expected_err += name + ": No such file or directory\n";
        } else if (i == 70) {
            ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
            expected_err += name + ": Is a directory\n";
        } else {
            write_file(name, line(i, "\n"));
        }
        args += " " + name;
        if (i == 20)
            args += " f3.txt";    // named twice, in one batch
    }
    std::string command = "ulimit -s 256 && exec " + std::string(LINEND_BINARY) + " -u" + args + " 2>err";
    int status = std::system(("sh -c '" + command + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(read_file("err"), expected_err);
    EXPECT_EQ(read_file("f3.txt"), "line 3\r\r\n") << "converted twice";
    for (int i : {0, 1, 63, 64, 65, 149})
        EXPECT_EQ(read_file(file(i)), line(i, "\r\n")) << i;
    expect_no_temp_file();
}

// A read of the file that returns nothing before its end, made so by
// strace: the file is left as it was and reported, never cut short nor
// passed over in silence.
TEST_F(ConvertFile, ReadThatEndsBeforeTheFileDoesLeavesItAsItWasAndReported)
{
    if (!quiet_shell("command -v strace"))
        GTEST_SKIP() << "skipped: strace is not installed";
    const std::string content = "\r\n" + std::string(150000, 'x') + "\r\n" + std::string(150000, 'y') + "\r\n";
    const std::string path = dir + "/big.txt";
    // The first read, and one after a whole read of the file.
    for (int n : {1, 2}) {
        write_file("big.txt", content);
        const std::string when = "inject=read:retval=0:when=" + std::to_string(n);
        // LeakSanitizer cannot run under strace; -P counts the reads of
        // the file alone.
        RunningLinend run = start_program({"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o",
                                           "/dev/null", "-P", path, "-e", "trace=read", "-e", when,
                                           LINEND_BINARY, "-d", "big.txt"});
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, 60, &r)) << when << ": the run never ended";
        EXPECT_EQ(r.status, 2) << when << ": " << r.err;
        EXPECT_EQ(r.err.rfind("big.txt: ", 0), 0u) << when << ": " << r.err;
        EXPECT_TRUE(read_file("big.txt") == content) << when << ": the file is not as it was";
        expect_no_temp_file();
    }
}

// Few descriptors, the current directory on another file system than the
// files: each file is converted beside itself, and a batch never opens
// more than the limit leaves room for.
TEST_F(ConvertFile, ManyFilesUnderASmallDescriptorLimitAreAllConverted)
{
    TmpfsMount cwd(dir + "/cwd");
    SKIP_UNLESS_MOUNTED(cwd);
    ASSERT_EQ(mkdir("files", 0755), 0);
    constexpr int FILES = 200;
    for (int limit : {7, 12, 16, 20, 32}) {
        for (int i = 0; i < FILES; ++i)
            write_file("files/f" + std::to_string(i) + ".txt", "a\r\nb\r\n");
        std::string err;
        int status = shell("(cd cwd && ulimit -n " + std::to_string(limit) + " && exec " + LINEND_BINARY
                               + " -d ../files/*.txt)",
                           &err);
        EXPECT_EQ(status, 0) << "limit " << limit;
        EXPECT_EQ(err.substr(0, err.find('\n') + 1), "") << "limit " << limit << ": the first of the reports";
        int converted = 0;
        for (int i = 0; i < FILES; ++i)
            converted += read_file("files/f" + std::to_string(i) + ".txt") == "a\nb\n";
        EXPECT_EQ(converted, FILES) << "limit " << limit;
        EXPECT_EQ(directory_names("cwd"), std::vector<std::string>{}) << "limit " << limit;
    }
}

} // namespace

namespace {

using SymbolicLinks = ScratchDir;

TEST_F(SymbolicLinks, LinkStaysALinkAndItsTargetIsConverted)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    struct Case {
        const char* argument;
        std::vector<std::pair<const char*, const char*>> links;  // link, what it holds
    };
    const Case cases[] = {
        {"link", {{"link", "a.txt"}}},
        {"chain", {{"chain", "middle"}, {"middle", "a.txt"}}},
        {"sub/link", {{"sub/link", "../a.txt"}}},
        {"sub/l*", {{"sub/link", "../a.txt"}}},     // a pattern's match
    };
    for (const Case& c : cases) {
        write_file("a.txt", "one\r\ntwo\r\n");
        ASSERT_EQ(chmod("a.txt", 0640), 0);
        struct timespec times[2] = {{1000, 0}, {1600000000, 250}};
        ASSERT_EQ(utimensat(AT_FDCWD, "a.txt", times, 0), 0);
        ASSERT_EQ(symlink("a.txt", "other"), 0);
        for (const auto& [link, to] : c.links)
            ASSERT_EQ(symlink(to, link), 0);
        RunResult r = run_linend({"-d", c.argument});
        EXPECT_EQ(r.status, 0) << c.argument << ": " << r.err;
        for (const auto& [link, to] : c.links) {
            EXPECT_TRUE(S_ISLNK(status_of(link).st_mode)) << link;
            char held[64] = "";
            EXPECT_GT(readlink(link, held, sizeof held - 1), 0);
            EXPECT_STREQ(held, to);
            EXPECT_EQ(read_file(link), "one\ntwo\n") << link;
        }
        struct stat target = status_of("a.txt");
        EXPECT_TRUE(S_ISREG(target.st_mode));
        EXPECT_EQ(target.st_mode & 07777, 0640u) << c.argument;
        EXPECT_EQ(target.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(target.st_mtim.tv_nsec, 250);
        EXPECT_EQ(read_file("other"), "one\ntwo\n") << "every link to the target sees the bytes";
        EXPECT_FALSE(exists(TEMP_FILE_NAME));
        for (const auto& [link, to] : c.links)
            unlink(link);
        unlink("other");
    }
}

TEST_F(SymbolicLinks, DanglingLinkIsReportedAndStays)
{
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    RunResult r = run_linend({"-d", "dangling"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "dangling: No such file or directory\n");
    EXPECT_TRUE(S_ISLNK(status_of("dangling").st_mode));
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
}

TEST_F(SymbolicLinks, LinkToAFileOnAnotherFileSystemConvertsItThere)
{
    TmpfsMount other(dir + "/other");
    SKIP_UNLESS_MOUNTED(other);
    write_file("other/a.txt", "a\r\n");
    ASSERT_EQ(symlink("other/a.txt", "link"), 0);
    RunResult r = run_linend({"-d", "link"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISLNK(status_of("link").st_mode));
    EXPECT_EQ(read_file("other/a.txt"), "a\n");
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
}

// A link to the current directory's leftover temporary file, named as the
// argument, from its directory or another: the leftover is converted or
// left as it was, never removed, and the link keeps leading to it.
TEST_F(SymbolicLinks, LinkToTheLeftoverTemporaryFileKeepsLeadingToIt)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    const std::string temp = TEMP_FILE_NAME;
    const std::pair<const char*, std::string> links[] = {{"link", temp}, {"sub/link", "../" + temp}};
    for (const auto& [link, to] : links) {
        write_file(temp, "left\r\n");
        ASSERT_EQ(symlink(to.c_str(), link), 0);
        RunningLinend run = start_linend({"-d", link});
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, 30, &r)) << link << ": the run never ended";
        EXPECT_TRUE(S_ISLNK(status_of(link).st_mode)) << link;
        EXPECT_TRUE(S_ISREG(status_of(temp).st_mode)) << link << ": the leftover is gone";
        const std::string now = read_file(link);
        EXPECT_TRUE(now == "left\r\n" || now == "left\n") << link << " leads to \"" << now << "\"";
        EXPECT_EQ(r.status == 0, now == "left\n") << link << ": " << r.err;
        EXPECT_EQ(r.status == 0, r.err.empty()) << link << ": " << r.err;
        unlink(link);
    }
}

} // namespace

namespace {

using NamedFifo = ScratchDir;

// Whether the process `pid` is in the middle of an open() (openat), as
// /proc shows the call it waits in.
bool waits_in_open(pid_t pid)
{
    const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    const long number = std::strtol(call.c_str(), nullptr, 10);
#ifdef SYS_open
    if (number == SYS_open)
        return true;
#endif
    return call != "<missing>" && number == SYS_openat;
}

// A FIFO named as a file, with a writer that waits in its open() for a
// reader, as a writer of a FIFO does: the run reports it and never opens
// it, so that the writer waits on, neither let in to write nor cut off by
// a reader that went. By its name, in another directory, through a
// symbolic link and found by a pattern.
TEST_F(NamedFifo, IsReportedAndNeverOpenedSoAWaitingWriterWaitsOn)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_EQ(mkfifo("sub/fifo", 0644), 0);
    ASSERT_EQ(symlink("fifo", "link"), 0);
    struct Case {
        const char* argument;
        const char* fifo;       // the FIFO it leads to
        const char* reported;   // the name its report begins with
    };
    const Case cases[] = {
        {"fifo", "fifo", "fifo"},
        {"sub/fifo", "sub/fifo", "sub/fifo"},
        {"link", "fifo", "link"},
        {"sub/*", "sub/fifo", "sub/fifo"},
    };
    // What the writer got to, in memory it shares with the test.
    auto* opened = static_cast<volatile int*>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(opened, MAP_FAILED);
    for (const Case& c : cases) {
        *opened = 0;
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            signal(SIGPIPE, SIG_DFL);
            int fd = open(c.fifo, O_WRONLY);
            if (fd < 0)
                _exit(1);
            *opened = 1;
            (void)!write(fd, "written\n", 8);
            _exit(0);
        }
        bool waiting = false;
        for (int tries = 0; !waiting && tries < 1000; ++tries) {
            waiting = waits_in_open(writer);
            if (!waiting)
                usleep(10000);
        }
        ASSERT_TRUE(waiting) << c.argument << ": the writer never got to its open";

        RunningLinend run = start_linend({"-d", c.argument});
        RunResult r;
        const bool ended = finish_linend_within(run, 30, &r);
        // A writer let in would have left its open by now, or soon after:
        // it is given a second, and more, to show it.
        for (int tries = 0; *opened == 0 && still_running(writer) && tries < 100; ++tries)
            usleep(10000);
        const bool writer_running = still_running(writer);
        const bool writer_waits = writer_running && waits_in_open(writer);
        const int writer_opened = *opened;
        kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        const std::string ended_how = !WIFSIGNALED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                                            : std::string("ended by ") + strsignal(WTERMSIG(status));

        EXPECT_TRUE(ended) << c.argument << ": the run never ended";
        EXPECT_EQ(r.status, 2) << c.argument;
        EXPECT_EQ(r.err.rfind(std::string(c.reported) + ": ", 0), 0u) << c.argument << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.argument << ": " << r.err;
        EXPECT_EQ(writer_opened, 0) << c.argument << ": the writer's open returned";
        EXPECT_TRUE(writer_running) << c.argument << ": the writer " << ended_how;
        EXPECT_TRUE(writer_waits || !writer_running) << c.argument << ": the writer no longer waits in its open";
        EXPECT_TRUE(S_ISFIFO(status_of(c.fifo).st_mode)) << c.argument;
        EXPECT_FALSE(exists(TEMP_FILE_NAME)) << c.argument;
        EXPECT_FALSE(exists(std::string("sub/") + TEMP_FILE_NAME)) << c.argument;
    }
    munmap(const_cast<int*>(opened), sizeof(int));
}

using FileSizeLimit = ScratchDir;

// Under a limit of the size of the files a process may write (ulimit -f),
// a file whose conversion would pass it, named among small ones: it is
// left as it was and reported too large, and every file before it and
// after it is converted.
TEST_F(FileSizeLimit, AFileTooLargeForItIsReportedAndEveryOtherIsConverted)
{
    constexpr int LIMIT_BLOCKS = 64;                    // of 512 bytes: 32 KiB
    std::string big;
    for (int line = 0; big.size() < 100000; ++line)
        big += "big line " + std::to_string(line) + "\n";
    std::vector<std::string> names;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 24; ++i) {
        const std::string name = i == 12 ? "big.txt" : "small" + std::to_string(i) + ".txt";
        names.push_back(name);
        files[name] = i == 12 ? big : "small " + std::to_string(i) + "\nits second line\n";
        write_file(name, files[name]);
    }
    std::vector<std::string> command{"sh", "-c", "ulimit -f " + std::to_string(LIMIT_BLOCKS) + " && exec \"$0\" \"$@\"",
                                      LINEND_BINARY, "-u"};
    command.insert(command.end(), names.begin(), names.end());
    RunningLinend run = start_program(command);
    RunResult r;
    ASSERT_TRUE(finish_linend_within(run, 60, &r)) << "the run never ended";
    EXPECT_EQ(r.status, 2) << "a status above 128 is a run ended by a signal (SIGXFSZ is 25)";
    EXPECT_EQ(r.err, "big.txt: File too large\n");
    EXPECT_TRUE(read_file("big.txt") == big) << "big.txt is not as it was";
    int converted = 0;
    std::string first_not;
    for (const auto& [name, text] : files) {
        if (name == "big.txt")
            continue;
        if (read_file(name) == conversion_model(text, Mode::UnixToDos))
            ++converted;
        else if (first_not.empty())
            first_not = name;
    }
    EXPECT_EQ(converted, static_cast<int>(files.size()) - 1) << "small files converted; the first not: " << first_not;
    EXPECT_FALSE(exists(TEMP_FILE_NAME));
}

} // namespace
