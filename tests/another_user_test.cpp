// The built program where another user may change what it works on: the
// owner of a directory may rename anything in it at any instant, and put
// a FIFO or device under any name there. Every report a run of root's
// gives stays true, nothing but a regular file is ever opened, a pattern
// lists no directory that the run could not reach by name, and no name
// can forge a report line.
#include "support.h"

#include "platform/code_page.h"
#include "platform/error.h"
#include "platform/report.h"
#include "platform/temp_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Root's runs against the user nobody.
class AnotherUser : public AsRootAndNobody {
protected:
    // Makes the directory `path` of `owner` with `mode`.
    void make_directory(const std::string& path, uid_t owner, mode_t mode)
    {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chown(path.c_str(), owner, owner == nobody ? nogroup : owner), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
};

// A process of the user nobody that does `act` again and again until it
// is stopped, at the latest when this leaves its scope. `act` gives
// whether it did what it tried; the successes are counted in `done`.
class Loop {
public:
    template <typename Act>
    Loop(uid_t user, gid_t group, Act act)
    {
        void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                            -1, 0);
        if (shared == MAP_FAILED)
            return;
        counter = new (shared) std::atomic<long>(0);
        pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0)
                _exit(1);
            for (;;)
                if (act())
                    counter->fetch_add(1);
        }
    }
    ~Loop()
    {
        stop();
        if (counter != nullptr)
            munmap(counter, sizeof *counter);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    bool started() const { return pid > 0; }
    long done() const { return counter != nullptr ? counter->load() : 0; }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
private:
    pid_t pid = -1;
    std::atomic<long>* counter = nullptr;
};

// Exchanges the entries `a` and `b` of the directory `path`, in one step.
bool exchange(int directory, const char* a, const char* b)
{
    return renameat2(directory, a, directory, b, RENAME_EXCHANGE) == 0;
}

struct FileState {
    bool regular = false;
    uid_t owner = 0;
    std::string bytes;
};

FileState state_of(const std::string& path)
{
    FileState s;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return s;
    s.regular = S_ISREG(st.st_mode);
    s.owner = st.st_uid;
    if (s.regular)
        s.bytes = read_file(path);
    return s;
}

// Runs the built program as root with `args`, for `seconds` at most.
RunResult run_within(const std::vector<std::string>& args, int seconds, bool* ended)
{
    RunningLinend run = start_linend(args);
    RunResult r;
    *ended = finish_linend_within(run, seconds, &r);
    return r;
}

using SharedDirectories = AnotherUser;

// A file of a third user's, in a directory that another user may rename
// entries in, while that user exchanges the shared name of the temporary
// file with a file of their own as fast as the system lets them: the run
// that links its converted file there may find that file under its own
// name in the instant before its exchange, and the user's in its place.
// Whichever instant it meets, no run may exit 0 unless the file's name
// then holds the converted file, the third user's, and none that reports
// the file may leave the converted file under its name. The directory is the
// other user's own (the owner may rename anything in it, sticky bit or
// not), or root's and writable by all.
TEST_F(SharedDirectories, NoRunEndsWellUnlessTheNameHoldsTheConvertedFile)
{
    constexpr uid_t THIRD = 1234;
    // LINEND_ROUNDS sets the runs of each case (200).
    const char* given = std::getenv("LINEND_ROUNDS");
    const int RUNS = given != nullptr ? std::atoi(given) : 200;
    struct Case {
        const char* what;
        bool nobodys;
        mode_t mode;
    };
    const Case cases[] = {
        {"nobody's directory, 0755", true, 0755},
        {"nobody's sticky directory, 1777", true, 01777},
        {"root's directory, 0777", false, 0777},
    };
    const std::string text = "one\r\ntwo\r\n";
    int index = 0;
    for (const Case& c : cases) {
        const std::string d = dir + "/d" + std::to_string(index++);
        make_directory(d, c.nobodys ? nobody : 0, c.mode);
        write_file(d + "/x", "nobody's\n");
        ASSERT_EQ(chown((d + "/x").c_str(), nobody, nogroup), 0);
        int held = open(d.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(held, 0);
        Loop exchanger(nobody, nogroup, [held] { return exchange(held, TEMP_FILE_NAME, "x"); });
        ASSERT_TRUE(exchanger.started());
        int wrong = 0;
        int failed = 0;
        std::string first_wrong;
        for (int run = 0; run < RUNS; ++run) {
            const std::string name = d + "/f" + std::to_string(run) + ".txt";
            write_file(name, text);
            ASSERT_EQ(chown(name.c_str(), THIRD, THIRD), 0);
            bool ended = false;
            RunResult r = run_within({"-d", name}, 60, &ended);
            ASSERT_TRUE(ended) << c.what << ": run " << run << " never ended";
            FileState now = state_of(name);
            if (r.status != 0) {
                ++failed;
                if (now.bytes == "one\ntwo\n" && wrong++ == 0)
                    first_wrong = "run " + std::to_string(run) + ": reported, yet converted: " + r.err;
                continue;
            }
            if (!now.regular || now.owner != THIRD || now.bytes != "one\ntwo\n") {
                if (wrong++ == 0)
                    first_wrong = "run " + std::to_string(run) + ": owner " + std::to_string(now.owner) + ", "
                        + std::to_string(now.bytes.size()) + " bytes";
            }
        }
        exchanger.stop();
        close(held);
        std::printf("%s: %d of %d runs reported the file, %ld exchanges by nobody\n", c.what, failed, RUNS,
                    exchanger.done());
        EXPECT_EQ(wrong, 0) << c.what << ": runs whose report was untrue (first: " << first_wrong << ")";
    }
}

// A writer that waits for a reader of the FIFO `path`, again and again:
// each open that goes through is a reader that opened it.
class FifoWriter {
public:
    FifoWriter(uid_t user, gid_t group, const std::string& path)
        : loop(user, group, [path] {
              int fd = open(path.c_str(), O_WRONLY);
              if (fd < 0)
                  return false;
              close(fd);
              return true;
          })
    {
    }
    bool started() const { return loop.started(); }
    long let_through() const { return loop.done(); }
private:
    Loop loop;
};

using FifosAndDevices = AnotherUser;

// In a directory of nobody's, nobody exchanges the file a run is given
// with a FIFO, as fast as the system lets them, while a writer waits for
// a reader of that FIFO: whatever instant a run meets, it never opens the
// FIFO, so the writer is never let through, and no run hangs.
TEST_F(FifosAndDevices, AFifoExchangedWithTheFileIsNeverOpened)
{
    constexpr int RUNS = 600;
    const std::string d = dir + "/d";
    make_directory(d, nobody, 0755);
    write_file(d + "/f.txt", "nothing to change\n");
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0666), 0);
    ASSERT_EQ(link((d + "/fifo").c_str(), (d + "/p").c_str()), 0);
    ASSERT_EQ(lchown((d + "/fifo").c_str(), nobody, nogroup), 0);
    FifoWriter writer(nobody, nogroup, d + "/fifo");
    ASSERT_TRUE(writer.started());
    int held = open(d.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    Loop exchanger(nobody, nogroup, [held] { return exchange(held, "f.txt", "p"); });
    ASSERT_TRUE(exchanger.started());
    int reported = 0;
    for (int run = 0; run < RUNS; ++run) {
        bool ended = false;
        RunResult r = run_within({"-d", d + "/f.txt"}, 30, &ended);
        ASSERT_TRUE(ended) << "run " << run << " never ended";
        reported += r.status != 0;
    }
    exchanger.stop();
    close(held);
    std::printf("%d of %d runs found the FIFO under the name, %ld exchanges\n", reported, RUNS, exchanger.done());
    EXPECT_EQ(writer.let_through(), 0) << "writers let through by a run that opened the FIFO";
}

// The opens of a traced run (strace -f -y) that had access to what they
// opened, anything but O_PATH, and gave a descriptor of something that is
// neither a regular file nor a directory now: each as its trace line.
std::vector<std::string> opens_of_what_is_no_file(const std::string& trace)
{
    std::vector<std::string> found;
    for (const TracedCall& call : traced_calls(trace)) {
        if ((call.name != "openat" && call.name != "open" && call.name != "openat2") || call.result < 0)
            continue;
        const std::string& flags = call.name == "open" ? call.arg(1) : call.arg(2);
        if (flags.find("O_PATH") != std::string::npos)
            continue;
        std::string path = descriptor_path(call.returned);
        struct stat st {};
        if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
            continue;
        found.push_back(call.name + "(" + call.arg(0) + ", " + call.arg(1) + ", " + flags + ") = " + call.returned);
    }
    return found;
}

// What nobody puts under the shared name of the temporary file in a
// directory of theirs, a FIFO with a writer waiting for a reader, or a
// device, is refused, never opened, and named in the report of the file
// that needed the name. The trace of the run shows no open with access of
// anything but regular files and directories.
TEST_F(FifosAndDevices, AFifoOrDeviceUnderTheSharedNameIsNeverOpened)
{
    if (!quiet_shell("command -v strace"))
        GTEST_SKIP() << "skipped: strace is not installed";
    struct Case {
        const char* what;
        bool fifo;
    };
    const Case cases[] = {{"a FIFO", true}, {"a character device", false}};
    int index = 0;
    for (const Case& c : cases) {
        const std::string d = dir + "/d" + std::to_string(index++);
        make_directory(d, nobody, 0755);
        write_file(d + "/a.txt", "one\r\ntwo\r\n");
        const std::string shared = d + "/" + TEMP_FILE_NAME;
        if (c.fifo) {
            ASSERT_EQ(mkfifo(shared.c_str(), 0666), 0);
            ASSERT_EQ(link(shared.c_str(), (d + "/fifo").c_str()), 0);
        } else {
            ASSERT_EQ(mknod(shared.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        }
        ASSERT_EQ(lchown(shared.c_str(), nobody, nogroup), 0);
        std::unique_ptr<FifoWriter> writer;
        if (c.fifo)
            writer = std::make_unique<FifoWriter>(nobody, nogroup, d + "/fifo");
        const std::string trace = dir + "/trace" + std::to_string(index);
        RunningLinend run = start_program({"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-y", "-qq", "-o",
                                           trace, "-e", "trace=open,openat,openat2", LINEND_BINARY, "-d",
                                           d + "/a.txt"});
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, 60, &r)) << c.what << ": the run never ended";
        EXPECT_EQ(r.err, d + "/a.txt: " + shared + ": File exists\n") << c.what;
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(read_file(d + "/a.txt"), "one\r\ntwo\r\n") << c.what;
        struct stat st {};
        ASSERT_EQ(lstat(shared.c_str(), &st), 0) << c.what << ": left where it was";
        EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode)) << c.what;
        if (writer) {
            EXPECT_EQ(writer->let_through(), 0) << c.what << ": writers let through";
        }
        EXPECT_EQ(opens_of_what_is_no_file(read_file(trace)), std::vector<std::string>()) << c.what;
    }
}

// The file behind the run's error stream is one it converts, in a
// directory of nobody's; in the instant after its exchange, once the file
// it replaced is gone (made longer by a pause that strace puts after each
// removal), a FIFO comes under its name. The run, which would write on
// into the converted file, never opens the FIFO: it goes on, and converts
// the files after it.
TEST_F(FifosAndDevices, AFifoPutUnderTheErrorStreamsNameIsNeverOpened)
{
    if (!quiet_shell("command -v strace"))
        GTEST_SKIP() << "skipped: strace is not installed";
    const std::string s = dir + "/S";
    make_directory(s, nobody, 0755);
    for (const char* name : {"a.txt", "log", "z.txt"})
        write_file(s + "/" + name, "one\r\ntwo\r\n");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
    struct stat before {};
    ASSERT_EQ(stat((s + "/log").c_str(), &before), 0);
    const std::string command = "exec env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=unlinkat "
                                "-e inject=unlinkat:delay_exit=300000 "
        + std::string(LINEND_BINARY) + " -d 'S/*' 2>>S/log";
    RunningLinend run = start_program({"sh", "-c", command});
    bool swapped = false;
    for (int i = 0; i < 20000 && !swapped && still_running(run.pid); ++i) {
        struct stat now {};
        if (stat((s + "/log").c_str(), &now) == 0 && now.st_ino != before.st_ino
            && !exists(s + "/" + TEMP_FILE_NAME))
            swapped = rename((dir + "/fifo").c_str(), (s + "/log").c_str()) == 0;
        else
            usleep(500);
    }
    RunResult r;
    ASSERT_TRUE(finish_linend_within(run, 60, &r)) << "the run hangs";
    EXPECT_TRUE(swapped) << "the FIFO came under the name";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(s + "/z.txt"), "one\ntwo\n") << "the file after it is converted";
    EXPECT_EQ(read_file(s + "/a.txt"), "one\ntwo\n");
}

using Patterns = AnotherUser;

// A pattern whose directory part goes through nobody's symbolic link to a
// directory of root's that nobody may not read: the run lists nothing of
// it, and the pattern stays as typed, to be reported as the name it is.
TEST_F(Patterns, ReadNoDirectoryThroughAnotherUsersLink)
{
    make_directory("secret", 0, 0700);
    write_file("secret/private-name.txt", "one\r\n");
    make_directory("u", nobody, 0755);
    ASSERT_EQ(symlink((dir + "/secret").c_str(), "u/view"), 0);
    ASSERT_EQ(lchown("u/view", nobody, nogroup), 0);
    RunResult r = run_linend({"-d", "u/view/*"});
    EXPECT_EQ(r.err, "u/view/*: Permission denied\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file("secret/private-name.txt"), "one\r\n");
}

using Reports = ScratchDir;

// Names whose bytes could end a report line or steer a terminal: each
// such byte is shown as a backslash escape, and a backslash, in such a
// name only, as two; every other name, high bytes and all, as it is.
TEST_F(Reports, ShowEveryNameSoThatNoneForgesALine)
{
    struct Case {
        const char* what;
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"a newline and a report of its own", "a\nimportant.txt: Read-only file system",
         "a\\nimportant.txt: Read-only file system"},
        {"an escape sequence", "\033[2J\033[1;31mred.txt", "\\033[2J\\033[1;31mred.txt"},
        {"a carriage return and a tab", "over\rwrite\t.txt", "over\\rwrite\\t.txt"},
        {"a delete and a bell", "del\x7f\a.txt", "del\\177\\a.txt"},
        {"a backslash beside a control byte", "back\\slash\x01.txt", "back\\\\slash\\001.txt"},
        {"a backslash alone", "back\\slash.txt", "back\\slash.txt"},
        {"high bytes", "\xe6\x97\xa5\xe6\x9c\xac-\xd0\xb6\xd1\x83\xd0\xba.txt",
         "\xe6\x97\xa5\xe6\x9c\xac-\xd0\xb6\xd1\x83\xd0\xba.txt"},
        {"a plain name", "plain.txt", "plain.txt"},
    };
    for (const Case& c : cases) {
        RunResult r = run_linend({"-d", c.name});
        EXPECT_EQ(r.err, c.shown + ": No such file or directory\n") << c.what;
        EXPECT_EQ(r.status, 2) << c.what;
    }
    // A file of such a name that is found, and refused.
    ASSERT_EQ(mkfifo("fi\nfo", 0600), 0);
    RunResult r = run_linend({"-d", "fi*"});
    EXPECT_EQ(r.err, "fi\\nfo: Operation not supported\n");
}

// The same in a double-byte code page (Shift JIS's lead bytes): a
// character whose second byte is a backslash's stays whole, and a lead
// byte before a control byte is no character, so the control byte is
// escaped all the same.
TEST_F(Reports, KeepDoubleByteCharactersWholeAndEscapeEveryControlByte)
{
    unsigned char table[256] = {};
    for (int c = 0x81; c <= 0x9F; ++c)
        table[c] = 1;
    for (int c = 0xE0; c <= 0xFC; ++c)
        table[c] = 1;
    const unsigned char* saved_table = lead_byte_table();
    unsigned char saved[256];
    std::memcpy(saved, saved_table, sizeof saved);
    set_lead_byte_table(table);
    struct Case {
        const char* what;
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"a character whose second byte is a backslash's", "\x95\\.txt", "\x95\\.txt"},
        {"that character beside a newline", "\x95\\\n.txt", "\x95\\\\n.txt"},
        {"a lead byte before a newline", "y\x81\nforged.txt: Read-only file system", "y\x81\\nforged.txt: Read-only file system"},
        {"a lead byte before an escape", "z\x81\033[31mRED", "z\x81\\033[31mRED"},
        {"a backslash alone after a lead byte at the end", "a\\b\x81", "a\\b\x81"},
    };
    fflush(stderr);
    int saved_err = dup(2);
    ASSERT_GE(saved_err, 0);
    for (const Case& c : cases) {
        FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(dup2(fileno(out), 2), 2);
        report_file_error(c.name.c_str(), Error(ENOENT));
        ASSERT_EQ(dup2(saved_err, 2), 2);
        std::rewind(out);
        char line[512] = {};
        std::size_t n = std::fread(line, 1, sizeof line - 1, out);
        std::fclose(out);
        EXPECT_EQ(std::string(line, n), c.shown + ": No such file or directory\n") << c.what;
    }
    close(saved_err);
    set_lead_byte_table(saved);
}

// Another user's hard link to a symbolic link of root's, and to a
// set-user-ID program of root's, in a directory of theirs, where the
// system lets users link files they do not own (fs.protected_hardlinks
// off): a run of root's over that directory follows no such link, and
// makes no new set-user-ID program there; root's own such links in a
// directory of root's that only root may write are followed.
class HardLinks : public AnotherUser {
protected:
    void SetUp() override
    {
        AnotherUser::SetUp();
        if (IsSkipped())
            return;
        saved = read_file(SETTING);
        if (saved.empty())
            GTEST_SKIP() << "skipped: no " << SETTING;
        if (!set("0"))
            GTEST_SKIP() << "skipped: " << SETTING << " cannot be set here";
    }
    void TearDown() override
    {
        if (!saved.empty())
            set(saved);
        AnotherUser::TearDown();
    }
    static bool set(const std::string& value)
    {
        FILE* f = std::fopen(SETTING, "w");
        if (f == nullptr)
            return false;
        bool ok = std::fputs(value.c_str(), f) >= 0;
        return std::fclose(f) == 0 && ok;
    }
    static constexpr const char* SETTING = "/proc/sys/fs/protected_hardlinks";
    std::string saved;
};

// Makes, as nobody, the hard link `to` of `from`; whether it could.
bool link_as(uid_t user, gid_t group, const std::string& from, const std::string& to)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0)
            _exit(1);
        _exit(linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : 2);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(HardLinks, OfRootsLinksAndProgramsInAnotherUsersDirectoryAreRefused)
{
    const std::string text = "one\r\ntwo\r\n";
    make_directory("secret", 0, 0700);
    write_file("secret/f.txt", text);
    make_directory("root", 0, 0755);
    ASSERT_EQ(symlink((dir + "/secret/f.txt").c_str(), "root/to-file"), 0);
    ASSERT_EQ(symlink((dir + "/secret").c_str(), "root/to-dir"), 0);
    write_file("root/program", text);
    ASSERT_EQ(chmod("root/program", 04755), 0);
    make_directory("u", nobody, 0755);
    for (const char* name : {"to-file", "to-dir", "program"})
        ASSERT_TRUE(link_as(nobody, nogroup, dir + "/root/" + name, dir + "/u/" + name))
            << "nobody links root's " << name;
    struct stat program {};
    ASSERT_EQ(stat("root/program", &program), 0);

    RunResult r = run_linend({"-d", "u/*", "u/to-dir/f.txt"});
    EXPECT_EQ(r.err, "u/program: Permission denied\nu/to-dir: Permission denied\nu/to-file: Permission denied\n"
                     "u/to-dir/f.txt: Permission denied\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file("secret/f.txt"), text) << "nothing converted through the links";
    struct stat now {};
    ASSERT_EQ(lstat("u/program", &now), 0);
    EXPECT_EQ(now.st_ino, program.st_ino) << "no new set-user-ID program in nobody's directory";
    EXPECT_EQ(read_file("root/program"), text);

    // Root's own hard links in root's directory: followed, and converted.
    ASSERT_EQ(link("root/to-file", "root/again"), 0);
    r = run_linend({"-d", "root/again"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("secret/f.txt"), "one\ntwo\n");
}

} // namespace
