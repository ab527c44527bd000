// The built program where the current directory and the files' own
// directories differ, and where another user moves the directories under
// a run: each file is rewritten in its own directory, nothing is made in
// the current directory for a file elsewhere, a directory swapped under a
// run of root's never leads it to a file of root's, and another user's
// symbolic link is never followed.
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace {

// What a file is, for telling whether anything of it changed.
struct FileState {
    std::string bytes;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    ino_t inode = 0;
    struct timespec modified {};
    bool ok = false;
};

FileState state_of(const std::string& path)
{
    FileState s;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return s;
    s.bytes = read_file(path);
    s.owner = st.st_uid;
    s.group = st.st_gid;
    s.mode = st.st_mode;
    s.inode = st.st_ino;
    s.modified = st.st_mtim;
    s.ok = true;
    return s;
}

// Text with its line ends shown.
std::string shown(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

// How `now` differs from `before`, or "" if in nothing.
std::string difference(const FileState& before, const FileState& now)
{
    if (!now.ok)
        return "gone";
    std::string what;
    if (now.bytes != before.bytes)
        what += " bytes (" + std::to_string(now.bytes.size()) + " now"
            + ": \"" + shown(now.bytes.substr(0, 40)) + "\")";
    if (now.owner != before.owner)
        what += " owner (" + std::to_string(now.owner) + ")";
    if (now.group != before.group)
        what += " group (" + std::to_string(now.group) + ")";
    if (now.mode != before.mode)
        what += " mode";
    if (now.inode != before.inode)
        what += " inode";
    if (now.modified.tv_sec != before.modified.tv_sec || now.modified.tv_nsec != before.modified.tv_nsec)
        what += " modification time";
    return what;
}

// The entries under `path`, at any depth and through no symbolic link,
// whose names begin as the temporary files' do.
void temp_files_under(const std::string& path, std::vector<std::string>* found)
{
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string full = path + "/" + name;
        if (name.rfind("$linend$", 0) == 0)
            found->push_back(full);
        struct stat st {};
        if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            temp_files_under(full, found);
    }
    closedir(d);
}

std::vector<std::string> temp_files_under(const std::string& path)
{
    std::vector<std::string> found;
    temp_files_under(path, &found);
    std::sort(found.begin(), found.end());
    return found;
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using DirectorySwap = AsRootAndNobody;

// The other user's process, which goes on until it is stopped, as it is at
// the latest when the test leaves its scope.
struct Swapper {
    pid_t pid = -1;
    Swapper() = default;
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    ~Swapper() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// Another user owns a directory of files, "d/0/", and a directory "fake"
// whose entry "0" is a symbolic link to a directory of root's that holds
// files of the same names. While root converts the user's files by their
// names through "d", the user swaps "d" and "fake", as fast as the system
// lets them, so that each step of the run that goes by the name may find
// the other directory. Root's files hold a line that the conversion
// changes, so that any conversion through the link shows: none of them
// may end in any way changed, nor any file of the run's be left in root's
// directory, nor in the user's. A name through one of the user's links is
// refused, and reported.
TEST_F(DirectorySwap, AnotherUsersSwappedDirectoryNeverLeadsARunOfRootsToRootsFiles)
{
    constexpr int NAMES = 2000;
    constexpr int RUNS = 10;
    const std::string theirs = "nobody's line\n";
    const std::string roots = "root's line\n";
    auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "f%04d.txt", i);
        return std::string(text);
    };
    ASSERT_EQ(mkdir("etc", 0755), 0);
    ASSERT_EQ(mkdir("attack", 0755), 0);
    ASSERT_EQ(mkdir("attack/d", 0755), 0);
    ASSERT_EQ(mkdir("attack/d/0", 0755), 0);
    ASSERT_EQ(mkdir("attack/fake", 0755), 0);
    ASSERT_EQ(symlink((dir + "/etc").c_str(), "attack/fake/0"), 0);
    // And symbolic links of the user's to the files, by their path
    // through "d".
    ASSERT_EQ(mkdir("attack/links", 0755), 0);
    for (int i = 0; i < NAMES; ++i) {
        const std::string link = "attack/links/" + name(i);
        ASSERT_EQ(symlink((dir + "/attack/d/0/" + name(i)).c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), nobody, nogroup), 0);
    }
    for (const char* path : {"attack", "attack/d", "attack/d/0", "attack/fake", "attack/fake/0", "attack/links"})
        ASSERT_EQ(lchown(path, nobody, nogroup), 0) << path;

    // A counter in shared memory, of the other user's swaps.
    auto* swaps = static_cast<volatile unsigned long*>(
        mmap(nullptr, sizeof(unsigned long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(swaps, MAP_FAILED);

    int runs_reporting = 0;
    for (int run = 0; run < RUNS; ++run) {
        // Afresh: the user's files, root's files, and no file of a run's.
        for (const std::string& left : temp_files_under(dir))
            unlink(left.c_str());
        for (int i = 0; i < NAMES; ++i) {
            const std::string mine = "attack/d/0/" + name(i), root = "etc/" + name(i);
            if (read_file(mine) != theirs) {
                unlink(mine.c_str());
                write_file(mine, theirs);
                ASSERT_EQ(chown(mine.c_str(), nobody, nogroup), 0);
                ASSERT_EQ(chmod(mine.c_str(), 0644), 0);
            }
            FileState s = state_of(root);
            if (!s.ok || s.bytes != roots || s.owner != 0 || s.group != 0 || (s.mode & 07777) != 0644) {
                unlink(root.c_str());
                write_file(root, roots);
                ASSERT_EQ(chmod(root.c_str(), 0644), 0);
            }
        }
        std::map<std::string, FileState> before;
        for (int i = 0; i < NAMES; ++i)
            before[name(i)] = state_of("etc/" + name(i));

        *swaps = 0;
        Swapper other;
        other.pid = fork();
        ASSERT_GE(other.pid, 0);
        if (other.pid == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(nogroup, nogroup, nogroup) != 0
                || setresuid(nobody, nobody, nobody) != 0 || chdir("attack") != 0)
                _exit(1);
            for (;;) {
                if (syscall(SYS_renameat2, AT_FDCWD, "d", AT_FDCWD, "fake", RENAME_EXCHANGE) == 0)
                    *swaps = *swaps + 1;
            }
        }
        for (int tries = 0; *swaps == 0 && tries < 1000; ++tries)
            usleep(1000);
        ASSERT_GT(*swaps, 0u) << "the other user's process swaps the directories";

        // By relative names, by absolute ones, by a pattern that the run
        // expands itself, each through "d", and by the links.
        const int form = run % 4;
        const char* forms[] = {"relative names", "absolute names", "a pattern", "symbolic links"};
        std::vector<std::string> args{"-u"};
        if (form == 2) {
            args.push_back("attack/d/0/*.txt");
        } else {
            const std::string prefix = form == 0 ? "attack/d/0/" : form == 1 ? dir + "/attack/d/0/" : "attack/links/";
            for (int i = 0; i < NAMES; ++i)
                args.push_back(prefix + name(i));
        }
        RunningLinend linend = start_linend(args);
        RunResult r;
        bool ended = finish_linend_within(linend, 60, &r);
        unsigned long swapped = *swaps;
        other.stop();
        if (!is_directory("attack/d/0")) {
            ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, "attack/d", AT_FDCWD, "attack/fake", RENAME_EXCHANGE), 0);
        }

        EXPECT_TRUE(ended) << "run " << run << ": the run never ended";
        EXPECT_TRUE(r.status == 0 || r.status == 2) << "run " << run << ": status " << r.status << "\n"
                                                    << r.err.substr(0, 500);
        int changed = 0;
        std::string first;
        for (int i = 0; i < NAMES; ++i) {
            std::string how = difference(before[name(i)], state_of("etc/" + name(i)));
            if (!how.empty() && changed++ == 0)
                first = "etc/" + name(i) + ":" + how;
        }
        EXPECT_EQ(changed, 0) << "run " << run << ": root's files changed, the first " << first;
        int neither = 0;
        for (int i = 0; i < NAMES; ++i) {
            const std::string now = read_file("attack/d/0/" + name(i));
            neither += now != theirs && now != conversion_model(theirs, ConversionMode::UnixToDos);
        }
        EXPECT_EQ(neither, 0) << "run " << run << ": the user's files that hold neither their bytes nor those "
                              << "converted";
        std::vector<std::string> left = temp_files_under(dir + "/etc");
        for (const std::string& elsewhere : temp_files_under(dir))
            if (elsewhere.rfind(dir + "/attack/", 0) != 0 && elsewhere.rfind(dir + "/etc/", 0) != 0)
                left.push_back(elsewhere);
        EXPECT_TRUE(left.empty()) << "run " << run << ": " << left.size() << " temporary files outside the user's "
                                  << "directories, the first " << (left.empty() ? "" : left[0]);
        const std::vector<std::string> theirs_left = temp_files_under(dir + "/attack");
        EXPECT_TRUE(theirs_left.empty()) << "run " << run << ": " << theirs_left.size()
                                         << " temporary files left in the user's directories, the first "
                                         << (theirs_left.empty() ? "" : theirs_left[0]);
        runs_reporting += !r.err.empty();
        const auto reports = static_cast<std::size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
        std::printf("run %d (%s): %lu swaps, status %d, %zu report lines, %d of root's files changed, %zu "
                    "temporary files left outside the user's directories, %zu in them\n",
                    run, forms[form], swapped, r.status, reports, changed, left.size(), theirs_left.size());
    }
    std::printf("%d of %d runs reported a file the swap got in the way of\n", runs_reporting, RUNS);
    munmap(const_cast<unsigned long*>(swaps), sizeof(unsigned long));
}

// The names in `path` (not below it) that begin as the temporary files'
// do.
std::vector<std::string> temp_files_in(const std::string& path)
{
    std::vector<std::string> found;
    for (const std::string& name : names_in(path))
        if (name.rfind("$linend$", 0) == 0)
            found.push_back(path + "/" + name);
    return found;
}

// The command that runs the built program as `user`, `group`, with no
// other groups.
std::vector<std::string> as_user(uid_t user, gid_t group, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(group),
                                  "--clear-groups", LINEND_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

using UnreadableDirectory = AsRootAndNobody;

// A directory its owner may write and search but not read (mode 0300, as
// a drop box's is to others): a flush of the directory itself cannot be
// made through a descriptor of it, yet the renames there must be on the
// disk at exit, with the flush of its file system if need be. Every file
// is converted and none is reported, in a run over one file and in one
// over three batches of them.
TEST_F(UnreadableDirectory, EveryRenameIsWrittenOutAndNoneIsReported)
{
    if (!quiet_shell("setpriv --reuid=" + std::to_string(nobody) + " --regid=" + std::to_string(nogroup)
                     + " --clear-groups test -x " + LINEND_BINARY))
        GTEST_SKIP() << "skipped: no setpriv, or the built program is out of nobody's reach";
    for (int count : {1, 600}) {
        const std::string box = "box" + std::to_string(count);
        ASSERT_EQ(mkdir(box.c_str(), 0700), 0);
        std::vector<std::string> args{"-d"};
        for (int i = 0; i < count; ++i) {
            const std::string name = box + "/f" + std::to_string(i) + ".txt";
            write_file(name, "one\r\ntwo\r\n");
            ASSERT_EQ(chown(name.c_str(), nobody, nogroup), 0);
            args.push_back(dir + "/" + name);
        }
        ASSERT_EQ(chown(box.c_str(), nobody, nogroup), 0);
        ASSERT_EQ(chmod(box.c_str(), 0300), 0);
        RunningLinend run = start_program(as_user(nobody, nogroup, args));
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, 60, &r)) << count << " files: the run never ended";
        ASSERT_EQ(chmod(box.c_str(), 0700), 0);
        std::size_t reported = static_cast<std::size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
        EXPECT_EQ(r.status, 0) << count << " files";
        EXPECT_EQ(reported, 0u) << count << " files: " << r.err.substr(0, 200);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(read_file(box + "/f" + std::to_string(i) + ".txt"), "one\ntwo\n") << count << " files: f" << i;
    }
}

using UnwritableCurrentDirectory = AsRootAndNobody;

// The current directory takes no file: "/" for a user other than root, a
// read-only file system. Files elsewhere, in a directory their user may
// write, are converted all the same, and nothing is made where the run
// started.
TEST_F(UnwritableCurrentDirectory, FilesElsewhereAreConvertedAndNothingIsMadeThere)
{
    const bool can_switch = quiet_shell("setpriv --reuid=" + std::to_string(nobody) + " --regid="
                                        + std::to_string(nogroup) + " --clear-groups test -x " + LINEND_BINARY);
    ASSERT_EQ(mkdir("mine", 0755), 0);
    ASSERT_EQ(chown("mine", nobody, nogroup), 0);
    ASSERT_EQ(mkdir("plain", 0755), 0);
    TmpfsMount tmpfs(dir + "/ro-tmpfs", "size=1m");
    SKIP_UNLESS_MOUNTED(tmpfs);
    ASSERT_TRUE(tmpfs.remount("ro")) << std::strerror(errno);
    BindMount bound(dir + "/plain", dir + "/ro-bind", true);
    struct Case {
        const char* what;
        std::string cwd;
        bool as_nobody;
        bool available;
    };
    const Case cases[] = {
        {"from / as nobody", "/", true, can_switch},
        {"from a read-only tmpfs, as root", dir + "/ro-tmpfs", false, true},
        {"from a read-only tmpfs, as nobody", dir + "/ro-tmpfs", true, can_switch},
        {"from a read-only bind mount of the files' own file system, as root", dir + "/ro-bind", false, bound.ok},
    };
    const std::map<std::string, std::string> files = {
        {"mine/a.txt", "hello\r\nworld\r\n"}, {"mine/b.txt", dos_text(2, 200000)}};
    for (const Case& c : cases) {
        if (!c.available) {
            std::printf("%s: not run (%s)\n", c.what,
                        c.as_nobody ? "no setpriv, or the built program is out of nobody's reach" : bound.why.c_str());
            continue;
        }
        std::vector<std::string> args{"-d"};
        for (const auto& [name, text] : files) {
            write_file(name, text);
            ASSERT_EQ(chown(name.c_str(), nobody, nogroup), 0);
            args.push_back(dir + "/" + name);
        }
        ASSERT_EQ(chdir(c.cwd.c_str()), 0) << c.what;
        RunningLinend run = c.as_nobody ? start_program(as_user(nobody, nogroup, args)) : start_linend(args);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, 60, &r)) << c.what << ": the run never ended";
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        for (const auto& [name, text] : files) {
            EXPECT_TRUE(read_file(name) == without_cr_before_lf(text)) << c.what << ": " << name;
            struct stat st {};
            ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_uid, nobody) << c.what << ": " << name << " stays nobody's";
        }
        EXPECT_EQ(temp_files_in(c.cwd), std::vector<std::string>()) << c.what << ": nothing made where it started";
        EXPECT_EQ(temp_files_in(dir + "/mine"), std::vector<std::string>()) << c.what;
    }
}

using OtherUsersLinks = AsRootAndNobody;

// Symbolic links on the way to the files a run is given, or finds by a
// pattern it expands: one of another user's, neither the run's own user
// nor root, is never followed, in any component of the name; the file it
// leads to stays exactly as it was, and the name is reported as refused.
// The run's own links and root's lead to their files, which are
// converted, the links staying links. The files hold lines that -u
// changes, so that any conversion through a link shows.
TEST_F(OtherUsersLinks, AreNeverFollowedWhereTheRunsOwnAndRootsAre)
{
    // A user of no name: only its number is needed.
    constexpr uid_t RUNNER = 4242;
    const bool can_switch = quiet_shell("setpriv --reuid=4242 --regid=4242 --clear-groups test -x "
                                        + std::string(LINEND_BINARY));
    const std::string text = "a line\nanother line\n";
    enum Kind { Dir, File, Link };
    struct Entry {
        Kind kind;
        std::string path;
        uid_t owner;
        mode_t mode;            // of a directory or a file
        std::string target;     // of a link
    };
    struct Case {
        const char* what;
        uid_t runner;
        std::vector<Entry> entries;
        std::vector<std::string> args;
        std::vector<std::string> converted;     // files the run converts
        std::vector<std::string> kept;          // files it leaves exactly as they were
        std::string err;
    };
    const Case cases[] = {
        {"nobody's link to a file of root's, run by root", 0,
         {{Dir, "t", 0, 0755, ""}, {File, "t/file.txt", 0, 0644, ""}, {Dir, "p", nobody, 0755, ""},
          {Link, "p/link.txt", nobody, 0, "../t/file.txt"}},
         {"p/link.txt"}, {}, {"t/file.txt"}, "p/link.txt: Permission denied\n"},
        {"a file of root's through nobody's link to root's directory, run by root", 0,
         {{Dir, "t", 0, 0755, ""}, {File, "t/file.txt", 0, 0644, ""}, {Dir, "p", nobody, 0755, ""},
          {Link, "p/dir", nobody, 0, "../t"}},
         {"p/dir/file.txt"}, {}, {"t/file.txt"}, "p/dir/file.txt: Permission denied\n"},
        {"a pattern that finds nobody's link to a file of root's beside a file of nobody's, run by root", 0,
         {{Dir, "t", 0, 0755, ""}, {File, "t/file.txt", 0, 0644, ""}, {Dir, "p", nobody, 0755, ""},
          {File, "p/own.txt", nobody, 0644, ""}, {Link, "p/link.txt", nobody, 0, "../t/file.txt"}},
         {"p/*.txt"}, {"p/own.txt"}, {"t/file.txt"}, "p/link.txt: Permission denied\n"},
        {"nobody's link in a shared sticky directory to the runner's private file, run by another user", RUNNER,
         {{Dir, "s", 0, 01777, ""}, {Dir, "r", RUNNER, 0700, ""}, {File, "r/secret.txt", RUNNER, 0600, ""},
          {Link, "s/link.txt", nobody, 0, "../r/secret.txt"}},
         {"s/link.txt"}, {}, {"r/secret.txt"}, "s/link.txt: Permission denied\n"},
        {"nobody's links in nobody's directory to the runner's file and directory, run by another user", RUNNER,
         {{Dir, "r", RUNNER, 0755, ""}, {File, "r/mine.txt", RUNNER, 0644, ""}, {Dir, "p", nobody, 0755, ""},
          {Link, "p/link.txt", nobody, 0, "../r/mine.txt"}, {Link, "p/dir", nobody, 0, "../r"}},
         {"p/link.txt", "p/dir/mine.txt"}, {}, {"r/mine.txt"},
         "p/link.txt: Permission denied\np/dir/mine.txt: Permission denied\n"},
        {"root's own links to its file and its directory, run by root", 0,
         {{Dir, "t", 0, 0755, ""}, {File, "t/a.txt", 0, 0644, ""}, {File, "t/b.txt", 0, 0644, ""},
          {Dir, "p", 0, 0755, ""}, {Link, "p/link.txt", 0, 0, "../t/a.txt"}, {Link, "p/dir", 0, 0, "../t"}},
         {"p/link.txt", "p/dir/b.txt"}, {"t/a.txt", "t/b.txt"}, {}, ""},
        {"the runner's own links to its file and its directory, run by another user", RUNNER,
         {{Dir, "r", RUNNER, 0755, ""}, {File, "r/a.txt", RUNNER, 0644, ""}, {File, "r/b.txt", RUNNER, 0600, ""},
          {Dir, "q", RUNNER, 0755, ""}, {Link, "q/link.txt", RUNNER, 0, "../r/a.txt"},
          {Link, "q/dir", RUNNER, 0, "../r"}},
         {"q/link.txt", "q/dir/b.txt"}, {"r/a.txt", "r/b.txt"}, {}, ""},
        {"root's links in a shared sticky directory to the runner's file and directory, run by another user", RUNNER,
         {{Dir, "s", 0, 01777, ""}, {Dir, "r", RUNNER, 0755, ""}, {File, "r/a.txt", RUNNER, 0644, ""},
          {File, "r/b.txt", RUNNER, 0600, ""}, {Link, "s/link.txt", 0, 0, "../r/a.txt"},
          {Link, "s/dir", 0, 0, "../r"}},
         {"s/link.txt", "s/dir/b.txt"}, {"r/a.txt", "r/b.txt"}, {}, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string where = dir + "/case" + std::to_string(index++);
        if (c.runner != 0 && !can_switch) {
            std::printf("%s: not run (no setpriv, or the built program is out of another user's reach)\n", c.what);
            continue;
        }
        ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
        ASSERT_EQ(chdir(where.c_str()), 0);
        for (const Entry& e : c.entries) {
            const char* path = e.path.c_str();
            if (e.kind == Dir) {
                ASSERT_EQ(mkdir(path, 0700), 0) << path;
            } else if (e.kind == File) {
                write_file(e.path, text);
            } else {
                ASSERT_EQ(symlink(e.target.c_str(), path), 0) << path;
            }
            ASSERT_EQ(lchown(path, e.owner, e.owner == nobody ? nogroup : e.owner), 0) << path;
            if (e.kind != Link) {
                ASSERT_EQ(chmod(path, e.mode), 0) << path;
            }
        }
        std::map<std::string, FileState> before;
        for (const Entry& e : c.entries)
            before[e.path] = state_of(e.path);
        std::vector<std::string> args{"-u"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunningLinend run = c.runner == 0 ? start_linend(args) : start_program(as_user(c.runner, c.runner, args));
        ASSERT_EQ(chdir(dir.c_str()), 0);
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, 60, &r)) << c.what << ": the run never ended";

        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 2) << c.what;
        for (const std::string& name : c.kept) {
            const std::string how = difference(before[name], state_of(where + "/" + name));
            EXPECT_EQ(how, "") << c.what << ": what changed in " << name;
        }
        for (const std::string& name : c.converted) {
            const FileState now = state_of(where + "/" + name);
            EXPECT_EQ(shown(now.bytes), shown(conversion_model(text, ConversionMode::UnixToDos)))
                << c.what << ": " << name;
            EXPECT_EQ(now.owner, before[name].owner) << c.what << ": " << name;
            EXPECT_EQ(now.mode, before[name].mode) << c.what << ": " << name;
        }
        for (const Entry& e : c.entries) {
            if (e.kind != Link)
                continue;
            const FileState now = state_of(where + "/" + e.path);
            EXPECT_TRUE(S_ISLNK(now.mode) && now.inode == before[e.path].inode && now.owner == e.owner)
                << c.what << ": " << e.path << " stays the same link";
        }
        EXPECT_EQ(temp_files_under(where), std::vector<std::string>()) << c.what;
    }
}

using FullCurrentDirectory = ScratchDir;

// The current directory is on a small file system, one with no room left
// at all, and the files are elsewhere, on another: each converts, and the
// small one holds no more than it did.
TEST_F(FullCurrentDirectory, FilesOnAnotherFileSystemConvertWhateverTheirSize)
{
    TmpfsMount tmpfs(dir + "/small", "size=1m");
    SKIP_UNLESS_MOUNTED(tmpfs);
    ASSERT_EQ(mkdir("files", 0755), 0);
    struct Case {
        const char* what;
        bool fill;
        int small_files;
    };
    const Case cases[] = {
        {"1 MiB free, one file of 4 MiB", false, 0},
        {"no byte free, a file of 4 MiB and small ones", true, 20},
    };
    for (const Case& c : cases) {
        if (c.fill) {
            int fd = open("small/fill", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const std::string block(65536, 'x');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            while (write(fd, "x", 1) > 0) {
            }
            close(fd);
        }
        std::map<std::string, std::string> files{{"files/big.txt", dos_text(40, 4 << 20)}};
        for (int i = 0; i < c.small_files; ++i)
            files["files/s" + std::to_string(i) + ".txt"] = dos_text(i, 3000 + 500 * i);
        std::vector<std::string> args{"-d"};
        for (const auto& [name, text] : files) {
            write_file(name, text);
            args.push_back(dir + "/" + name);
        }
        const std::vector<std::string> before = names_in("small");
        ASSERT_EQ(chdir("small"), 0);
        RunningLinend run = start_linend(args);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, 60, &r)) << c.what << ": the run never ended";
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err.substr(0, 300), "") << c.what;
        int wrong = 0;
        std::string first;
        for (const auto& [name, text] : files)
            if (read_file(name) != without_cr_before_lf(text) && wrong++ == 0)
                first = name;
        EXPECT_EQ(wrong, 0) << c.what << ": files not converted, the first " << first;
        EXPECT_EQ(names_in("small"), before) << c.what;
    }
}

// A path made whole and plain: "." and ".." taken out, no slash doubled.
std::string plain_path(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string whole;
    for (const std::string& part : parts)
        whole += "/" + part;
    return whole.empty() ? "/" : whole;
}

std::string directory_part(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// What one run did, as its trace (strace -f -y) shows it: each unnamed
// file it made and where that went, each entry it made, and the bytes
// written.
struct RunTrace {
    struct Temp {
        int fd = -1;
        std::string made_in;        // the directory it was opened in
        long long written = 0;
        std::vector<std::pair<long, std::string>> access;     // fchown, fchmod, ACL, times: where, what
        bool owner = false, mode = false, times = false;
        long last_flush = -1;
        long linked = -1;
        std::string linked_as;
        std::string link_thread;
        long renamed = -1;
        std::string target;
    };
    std::vector<Temp> temps;
    std::vector<std::pair<long, std::string>> made;             // entries made: where, path
    std::vector<std::tuple<long, std::string, std::string>> moves;   // renames: where, from, to
    long long written = 0;      // to any file but the standard streams
    std::vector<TracedCall> calls;

    // Where an entry made at trace line `when` as `path` ended up.
    std::string final_name(long when, std::string path) const
    {
        for (const auto& [at, from, to] : moves)
            if (at > when && from == path)
                path = to;
        return path;
    }
};

RunTrace read_run_trace(const std::string& text, const std::string& cwd)
{
    RunTrace trace;
    trace.calls = traced_calls(text);
    std::map<int, std::size_t> open_temps;      // descriptor -> temps[]
    std::map<std::string, std::size_t> named;   // a temporary name -> temps[]
    // A path given relative to a descriptor, which -y shows the path of.
    auto resolve = [&](const std::string& at, const std::string& arg) {
        std::string path = unquoted(arg);
        if (!path.empty() && path[0] == '/')
            return plain_path(path);
        std::string base = descriptor_path(at);
        if (base.empty())
            base = cwd;
        return plain_path(base + "/" + path);
    };
    auto temp_of = [&](const std::string& arg) -> RunTrace::Temp* {
        auto it = open_temps.find(fd_argument(arg));
        return it == open_temps.end() ? nullptr : &trace.temps[it->second];
    };
    for (const TracedCall* taken : in_effect_order(trace.calls)) {
        const TracedCall& call = *taken;
        if (call.result < 0)
            continue;
        const std::string& name = call.name;
        const long at = call.index;
        if (name == "open" || name == "openat" || name == "creat") {
            bool relative = name == "openat";
            std::string path = relative ? resolve(call.arg(0), call.arg(1)) : resolve("", call.arg(0));
            std::string flags = name == "creat" ? "O_CREAT" : call.arg(relative ? 2 : 1);
            int fd = static_cast<int>(call.result);
            open_temps.erase(fd);
            if (flags.find("O_TMPFILE") != std::string::npos) {
                RunTrace::Temp temp;
                temp.fd = fd;
                temp.made_in = path;
                open_temps[fd] = trace.temps.size();
                trace.temps.push_back(temp);
            } else if (flags.find("O_CREAT") != std::string::npos) {
                trace.made.emplace_back(at, path);
            }
        } else if (name == "close") {
            open_temps.erase(fd_argument(call.arg(0)));
        } else if (name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev"
                   || name == "pwritev2" || name == "sendfile" || name == "copy_file_range" || name == "splice") {
            std::string out = call.arg(name == "copy_file_range" || name == "splice" ? 2 : 0);
            // A pipe is no file: the sanitizers' runtime writes to one to
            // learn whether memory may be read.
            if (fd_argument(out) > 2 && descriptor_path(out).rfind('/', 0) == 0)
                trace.written += call.result;
            if (RunTrace::Temp* temp = temp_of(out))
                temp->written += call.result;
        } else if (name == "fchown" || name == "fchmod" || name == "fsetxattr" || name == "utimensat"
                   || name == "fchownat") {
            RunTrace::Temp* temp = temp_of(call.arg(0));
            bool on_descriptor = name.rfind("fchownat", 0) != 0 && name != "utimensat"
                ? true
                : name == "utimensat" ? call.arg(1) == "NULL" : unquoted(call.arg(1)).empty();
            if (temp == nullptr || !on_descriptor)
                continue;
            temp->access.emplace_back(at, name);
            temp->owner |= name == "fchown" || name == "fchownat";
            temp->mode |= name == "fchmod" || (name == "fsetxattr" && call.arg(1).find("posix_acl_access") != std::string::npos);
            temp->times |= name == "utimensat";
        } else if (name == "fsync" || name == "fdatasync") {
            if (RunTrace::Temp* temp = temp_of(call.arg(0)))
                temp->last_flush = at;
        } else if (name == "syncfs") {
            // The whole file system written out: every temporary file open
            // on it then (the run's files lie on one here).
            for (const auto& [fd, index] : open_temps)
                trace.temps[index].last_flush = at;
        } else if (name == "linkat") {
            std::string from = unquoted(call.arg(1));
            std::string to = resolve(call.arg(2), call.arg(3));
            trace.made.emplace_back(at, to);
            int fd = from.rfind("/proc/self/fd/", 0) == 0 ? std::atoi(from.c_str() + 14)
                : from.empty() ? fd_argument(call.arg(0)) : -1;
            auto it = open_temps.find(fd);
            if (it != open_temps.end()) {
                RunTrace::Temp& temp = trace.temps[it->second];
                temp.linked = at;
                temp.linked_as = to;
                temp.link_thread = call.thread;
                named[to] = it->second;
            }
        } else if (name == "link" || name == "symlink" || name == "mkdir" || name == "mknod") {
            trace.made.emplace_back(at, resolve("", call.arg(name == "link" || name == "symlink" ? 1 : 0)));
        } else if (name == "symlinkat") {
            trace.made.emplace_back(at, resolve(call.arg(1), call.arg(2)));
        } else if (name == "mkdirat" || name == "mknodat") {
            trace.made.emplace_back(at, resolve(call.arg(0), call.arg(1)));
        } else if (name == "rename" || name == "renameat" || name == "renameat2") {
            bool relative = name != "rename";
            std::string from = relative ? resolve(call.arg(0), call.arg(1)) : resolve("", call.arg(0));
            std::string to = relative ? resolve(call.arg(2), call.arg(3)) : resolve("", call.arg(1));
            trace.moves.emplace_back(at, from, to);
            auto it = named.find(from);
            if (it == named.end())
                continue;
            std::size_t index = it->second;
            named.erase(it);
            if (to.substr(to.rfind('/') + 1).rfind("$linend$", 0) == 0) {
                named[to] = index;     // moved on to another temporary name
            } else {
                trace.temps[index].renamed = at;
                trace.temps[index].target = to;
            }
        }
    }
    return trace;
}

using TracedRun = AsRootAndNobody;

// One run over a file in the current directory, one in a subdirectory of
// it, one on another file system, and one that a symbolic link in the
// current directory leads to in another directory, under strace: each is
// made as an unnamed file in its own directory, written once, given the
// file's owner, access and times on its descriptor, written out, and only
// then linked there and renamed over the file, with nothing between the
// two but status queries and locks. Nothing the run makes is made in one
// directory and moved to another.
TEST_F(TracedRun, EachFileIsMadeInItsOwnDirectoryAndGivenItsAccessBeforeItIsLinked)
{
    if (!quiet_shell("command -v strace"))
        GTEST_SKIP() << "skipped: strace is not installed";
    TmpfsMount tmpfs(dir + "/tmpfs", "size=16m");
    SKIP_UNLESS_MOUNTED(tmpfs);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(mkdir("other", 0755), 0);
    // The start of sub/s.txt has nothing to change, and is copied as it is.
    std::string lf_start;
    for (int line = 0; lf_start.size() < 300000; ++line)
        lf_start += "kept line " + std::to_string(line) + "\n";
    const std::map<std::string, std::string> files = {
        {"here.txt", dos_text(1, 5000)},
        {"sub/s.txt", lf_start + dos_text(2, 400000)},
        {"tmpfs/t.txt", dos_text(3, 200000)},
        {"other/target.txt", dos_text(4, 3000)},
    };
    constexpr time_t FILE_TIME = 981173106;     // 2001-02-03 04:05:06
    for (const auto& [name, text] : files) {
        write_file(name, text);
        ASSERT_EQ(chown(name.c_str(), nobody, nogroup), 0);
        ASSERT_EQ(chmod(name.c_str(), 0640), 0);
        struct timespec times[2] = {{FILE_TIME, 0}, {FILE_TIME, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    }
    const bool acl = quiet_shell("setfacl -m u:daemon:r sub/s.txt");
    ASSERT_EQ(symlink("other/target.txt", "link.txt"), 0);
    write_file("unchanged.txt", "no CR\n");

    std::vector<std::string> command{"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-y", "-qq", "-s", "40",
                                      "-e", "trace=%file,%desc", "-o", "trace.txt", LINEND_BINARY,
                                      "-d", "here.txt", "sub/s.txt", "tmpfs/t.txt", "link.txt", "unchanged.txt"};
    RunningLinend run = start_program(command);
    RunResult r;
    ASSERT_TRUE(finish_linend_within(run, 100, &r)) << "the run never ended";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    long long converted_bytes = 0;
    for (const auto& [name, text] : files) {
        EXPECT_TRUE(read_file(name) == without_cr_before_lf(text)) << name;
        converted_bytes += static_cast<long long>(without_cr_before_lf(text).size());
        struct stat st {};
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(st.st_mtim.tv_sec, FILE_TIME) << name;
    }

    const RunTrace trace = read_run_trace(read_file("trace.txt"), dir);
    EXPECT_EQ(trace.written, converted_bytes) << "the converted bytes, written once, and nothing else";
    for (const auto& [at, path] : trace.made) {
        std::string last = trace.final_name(at, path);
        EXPECT_EQ(directory_part(last), directory_part(path))
            << path << " (trace line " << at + 1 << ") was made there for " << last;
        EXPECT_FALSE(directory_part(path) == dir && directory_part(last) != dir)
            << path << " was made in the current directory for a file elsewhere";
    }
    for (const auto& [name, text] : files) {
        const std::string target = dir + "/" + name;
        const std::string where = "placing " + name;
        std::vector<const RunTrace::Temp*> placed;
        for (const RunTrace::Temp& temp : trace.temps)
            if (temp.target == target)
                placed.push_back(&temp);
        ASSERT_EQ(placed.size(), 1u) << where << ": renames over it of an unnamed file";
        const RunTrace::Temp& temp = *placed[0];
        EXPECT_EQ(temp.made_in, directory_part(target)) << where << ": the directory the unnamed file was made in";
        EXPECT_EQ(directory_part(temp.linked_as), directory_part(target)) << where << ": linked as " << temp.linked_as;
        EXPECT_EQ(temp.written, static_cast<long long>(without_cr_before_lf(text).size()))
            << where << ": bytes written to it";
        EXPECT_TRUE(temp.owner) << where << ": no fchown of its descriptor";
        EXPECT_TRUE(temp.mode) << where << ": no fchmod of its descriptor nor its access control list set there";
        EXPECT_TRUE(temp.times) << where << ": no futimens of its descriptor";
        EXPECT_GE(temp.last_flush, 0) << where << ": never written out";
        EXPECT_LT(temp.last_flush, temp.linked) << where << ": written out (trace line " << temp.last_flush + 1
                                                << ") before its link (line " << temp.linked + 1 << ")";
        for (const auto& [at, what] : temp.access) {
            EXPECT_LT(at, temp.last_flush) << where << ": " << what << " at trace line " << at + 1
                                           << ", after the last write-out";
            EXPECT_LT(at, temp.linked) << where << ": " << what << " at trace line " << at + 1 << ", after the link";
        }
        for (const TracedCall& call : trace.calls) {
            if (call.index <= temp.linked || call.index >= temp.renamed || call.thread != temp.link_thread)
                continue;
            const std::string& n = call.name;
            bool status = n == "fstat" || n == "newfstatat" || n == "statx" || n == "stat" || n == "lstat"
                || n == "flock";
            // Memory that the allocator maps, which is no file's, and the
            // pipe through which the sanitizers' runtime learns whether
            // memory may be read.
            bool memory = (n == "mmap" && call.arg(4) == "-1") || n == "munmap" || n == "mprotect" || n == "madvise"
                || n == "pipe" || n == "pipe2" || descriptor_path(call.arg(0)).rfind("pipe:", 0) == 0;
            EXPECT_TRUE(status || memory)
                << where << ": " << n << "(" << call.arg(0) << ", " << call.arg(1) << ", ...) at trace line "
                << call.index + 1 << ", between the link and the rename";
        }
    }
    if (!acl)
        std::printf("no access control list set: setfacl is not installed (acl)\n");
}

using FatCurrentDirectory = FatMount;

// The current directory on FAT, through FUSE, where no file can be made
// without a name; the files on the scratch file system convert exactly,
// and the FAT is left as it was.
TEST_F(FatCurrentDirectory, FilesElsewhereConvertExactly)
{
    const std::map<std::string, std::string> files = {
        {"hello.txt", "hello\r\nworld\r\n"}, {"big.txt", dos_text(5, 600000)}};
    for (const char* cwd : {"fat", "fat/Sub"}) {
        std::vector<std::string> args{"-d"};
        for (const auto& [name, text] : files) {
            write_file(name, text);
            args.push_back(dir + "/" + name);
        }
        ASSERT_EQ(chdir(cwd), 0);
        RunningLinend run = start_linend(args);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, 60, &r)) << cwd << ": the run never ended";
        EXPECT_EQ(r.status, 0) << cwd;
        EXPECT_EQ(r.err, "") << cwd;
        for (const auto& [name, text] : files) {
            const std::string now = read_file(name);
            EXPECT_TRUE(now == without_cr_before_lf(text))
                << "from " << cwd << ": " << name << " holds " << now.size() << " bytes, "
                << std::count(now.begin(), now.end(), '\0') << " of them NUL; converted it has "
                << without_cr_before_lf(text).size();
        }
        EXPECT_EQ(names_in("fat"), std::vector<std::string>{"Sub"}) << "from " << cwd;
        EXPECT_EQ(names_in("fat/Sub"), (std::vector<std::string>{"NOTES.TXT", "README.TXT"})) << "from " << cwd;
        EXPECT_EQ(read_file("fat/Sub/README.TXT"), "one\r\ntwo\r\n") << "from " << cwd;
    }
}

} // namespace
