// What a crash or a kill leaves: every file its old bytes or its new ones,
// the data of each new file on the disk before it takes the file's place,
// no temporary file left behind; and the named temporary file where a file
// system makes no unnamed one.
#include "support.h"

#include "convert/rewrite.h"
#include "platform/temp_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The names in `path` that begin as the temporary files do.
std::vector<std::string> temp_files_in(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
            if (std::strncmp(e->d_name, "$linend$", 8) == 0)
                names.push_back(path + "/" + e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Text of `size` bytes: LF lines for the first `lf_bytes`, CR LF after.
std::string mixed_text(int seed, std::size_t size, std::size_t lf_bytes)
{
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "file " + std::to_string(seed) + " line " + std::to_string(line)
            + (text.size() < lf_bytes ? "\n" : "\r\n");
    text.resize(size);
    return text;
}

constexpr time_t FILE_TIME = 981173106;     // 2001-02-03 04:05:06
constexpr uid_t OWNER = 4321;               // no user of the machine's, and its group 4322

// What a trace (strace -f -y) shows of each file that a run put in place
// by a rename: whether its data was written out after its last write.
struct PlacedFile {
    std::string target;
    bool flushed_after_last_write = false;
    std::string why;        // where it was not
};

// Reads the trace: for each successful rename, the file renamed (an open
// descriptor linked or created under the old name) and whether an
// fdatasync or fsync of that descriptor ended after its last write and
// before the rename; or a syncfs, where `whole_counts`.
std::vector<PlacedFile> placed_files(const std::string& trace, bool whole_counts = true)
{
    struct Descriptor {
        int generation = 0;
        long last_write = -1;
        long last_flush = -1;
        bool open = false;
    };
    std::map<int, Descriptor> fds;
    std::map<std::string, std::pair<int, int>> named;    // name -> descriptor, generation
    std::vector<PlacedFile> placed;
    // A close gives up its descriptor where it begins: another thread's
    // open may be given that number before the close returns.
    const std::vector<TracedCall> calls = traced_calls(trace);
    for (const TracedCall* traced : in_effect_order(calls)) {
        const TracedCall& call = *traced;
        if (call.result < 0)
            continue;
        const std::string& name = call.name;
        const long index = call.index;
        const long result = call.result;
        auto arg = [&](std::size_t i) { return call.arg(i); };
        if (name == "open" || name == "openat" || name == "creat") {
            Descriptor& d = fds[static_cast<int>(result)];
            d = Descriptor{d.generation + 1, -1, -1, true};
            std::string path = unquoted(arg(name == "openat" ? 1 : 0));
            std::string flags = arg(name == "openat" ? 2 : 1);
            if (name == "creat" || flags.find("O_CREAT") != std::string::npos)
                named[path] = {static_cast<int>(result), d.generation};
        } else if (name == "close") {
            fds[fd_argument(arg(0))].open = false;
        } else if (name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev"
                   || name == "pwritev2" || name == "ftruncate" || name == "fallocate" || name == "sendfile") {
            fds[fd_argument(arg(0))].last_write = index;
        } else if (name == "copy_file_range" || name == "splice") {
            fds[fd_argument(arg(2))].last_write = index;
        } else if (name == "fdatasync" || name == "fsync") {
            fds[fd_argument(arg(0))].last_flush = index;
        } else if (name == "syncfs" && whole_counts) {
            for (auto& [fd, d] : fds)
                if (d.open)
                    d.last_flush = index;
        } else if (name == "linkat") {
            std::string from = unquoted(arg(1));
            int fd = from.rfind("/proc/self/fd/", 0) == 0 ? std::atoi(from.c_str() + 14)
                : from.empty() ? fd_argument(arg(0)) : -1;
            if (fd >= 0)
                named[unquoted(arg(3))] = {fd, fds[fd].generation};
        } else if (name == "rename" || name == "renameat" || name == "renameat2") {
            std::string from = unquoted(arg(name == "rename" ? 0 : 1));
            PlacedFile file;
            file.target = unquoted(arg(name == "rename" ? 1 : 3));
            auto it = named.find(from);
            // A temporary file that moves on to another temporary name,
            // beside the file it is for, is not in place yet.
            std::string last = file.target.substr(file.target.rfind('/') + 1);
            if (last.rfind("$linend$.", 0) == 0 && it != named.end()) {
                named[file.target] = it->second;
                named.erase(it);
                continue;
            }
            if (it == named.end()) {
                file.why = "renamed from " + from + ", which no traced descriptor was linked or created as";
            } else {
                const Descriptor& d = fds[it->second.first];
                if (!d.open || d.generation != it->second.second)
                    file.why = "its descriptor was closed before the rename";
                else if (d.last_write < 0)
                    file.why = "no write to it was traced";
                else if (d.last_flush < d.last_write)
                    file.why = "no fdatasync after its last write (trace line " + std::to_string(d.last_write + 1) + ")";
                else
                    file.flushed_after_last_write = true;
            }
            placed.push_back(file);
        }
    }
    return placed;
}

using FlushBeforeRename = ScratchDir;

TEST_F(FlushBeforeRename, EveryRenameFollowsAWriteOutOfThatFileAfterItsLastWrite)
{
    if (!quiet_shell("command -v strace"))
        GTEST_SKIP() << "skipped: strace is not installed";
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(mkdir("other", 0755), 0);
    std::map<std::string, std::string> files;
    // More small files than are written out together, and than there are
    // threads to write them out.
    for (int i = 0; i < 70; ++i) {
        std::string name = "s";
        name += std::to_string(i);
        files[name + ".txt"] = dos_text(i, 1000 + 97 * i);
    }
    files["big.txt"] = dos_text(100, 8 << 20);
    files["kept-start.txt"] = mixed_text(101, 600000, 300000);     // copied as it is up to a change
    files["sub/d.txt"] = dos_text(102, 3000);
    files["sub/e.txt"] = dos_text(103, 3000);       // through a symbolic link
    std::vector<std::string> args{"-d"};
    for (const auto& [name, text] : files)
        if (name != "sub/e.txt")
            args.push_back(name);
    ASSERT_EQ(symlink("sub/e.txt", "link.txt"), 0);
    args.push_back("link.txt");
    // Another file system, and another mount of this one.
    TmpfsMount tmpfs(dir + "/tmpfs", "size=64m");
    BindMount bound(dir + "/other", dir + "/bound");
    if (tmpfs.mounted()) {
        files["tmpfs/t.txt"] = dos_text(104, 200000);
        args.push_back("tmpfs/t.txt");
    } else {
        std::printf("no file on another file system: %s\n", tmpfs.why().c_str());
    }
    if (bound.ok) {
        files["other/b.txt"] = dos_text(105, 5000);
        args.push_back("bound/b.txt");
    } else {
        std::printf("no file through a bind mount: %s\n", bound.why.c_str());
    }
    for (const auto& [name, text] : files)
        write_file(name, text);
    write_file("unchanged.txt", "no CR\n");
    args.push_back("unchanged.txt");

    // LeakSanitizer cannot run under strace.
    std::vector<std::string> command{"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-y", "-qq", "-s", "0",
                                      "-o", "trace.txt", LINEND_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    RunningLinend run = start_program(command);
    RunResult r = finish_linend(run);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& [name, text] : files)
        EXPECT_TRUE(read_file(name) == without_cr_before_lf(text)) << name;

    std::vector<PlacedFile> placed = placed_files(read_file("trace.txt"));
    EXPECT_EQ(placed.size(), files.size()) << "one rename for each converted file, none for the unchanged one";
    for (const PlacedFile& file : placed)
        EXPECT_TRUE(file.flushed_after_last_write) << file.target << ": " << file.why;
}

// Where the file system flushes no batch (an overlay here), a run over
// many files writes out each file alone before its rename, and no flush
// of the whole file system stands in for that: FUSE, for one, passes
// none on to the program that keeps its files.
TEST_F(FlushBeforeRename, EachFileAloneWhereTheFileSystemFlushesNoBatch)
{
    if (!quiet_shell("command -v strace"))
        GTEST_SKIP() << "skipped: strace is not installed";
    for (const char* made : {"lower", "upper", "work", "view"})
        ASSERT_EQ(mkdir(made, 0755), 0);
    if (!quiet_shell("mount -t overlay overlay -o lowerdir=" + dir + "/lower,upperdir=" + dir + "/upper,workdir="
                     + dir + "/work " + dir + "/view"))
        GTEST_SKIP() << "skipped: no overlay could be mounted (that needs root)";
    std::map<std::string, std::string> files;
    for (int i = 0; i < 40; ++i)
        files["view/f" + std::to_string(i) + ".txt"] = dos_text(i, 1000 + 97 * i);
    std::vector<std::string> command{"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-y", "-qq", "-s", "0",
                                      "-o", "trace.txt", LINEND_BINARY, "-d"};
    for (const auto& [name, text] : files) {
        write_file(name, text);
        command.push_back(name);
    }
    RunningLinend run = start_program(command);
    RunResult r = finish_linend(run);
    for (const auto& [name, text] : files)
        EXPECT_TRUE(read_file(name) == without_cr_before_lf(text)) << name;
    EXPECT_TRUE(quiet_shell("umount " + dir + "/view"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<PlacedFile> placed = placed_files(read_file("trace.txt"), false);
    EXPECT_EQ(placed.size(), files.size()) << "one rename for each file";
    for (const PlacedFile& file : placed)
        EXPECT_TRUE(file.flushed_after_last_write) << file.target << ": " << file.why;
}

// A crash, as a file system shut down without writing anything more out:
// on XFS and on btrfs, each of which can be, and on an overlay whose upper
// layer is XFS.
class Crash : public LoopMounts, public ::testing::WithParamInterface<const char*> {
protected:
    // The file system of the test on "xfs": the image itself, or an
    // overlay on it, whose image is then on "base".
    bool mount_files(const std::string& type)
    {
        overlay = type == "overlay";
        if (!overlay)
            return mount_image(type, 320, "xfs");
        if (!mount_image("xfs", 320, "base"))
            return false;
        for (const char* layer : {"base/lower", "base/upper", "base/work", "xfs"})
            mkdir(layer, 0755);
        if (!mount_overlay()) {
            why = "no overlay could be mounted";
            return false;
        }
        mounts.push_back(dir + "/xfs");
        return true;
    }
    bool mount_overlay()
    {
        return quiet_shell("mount -t overlay overlay -o lowerdir=" + dir + "/base/lower,upperdir=" + dir
                           + "/base/upper,workdir=" + dir + "/base/work " + dir + "/xfs");
    }
    // The image that holds the files, shut down as a power cut would.
    bool shut_down() { return quiet_shell(std::string("xfs_io -x -c shutdown ") + (overlay ? "base" : "xfs")); }
    bool mount_files_again()
    {
        if (!overlay)
            return mount_again("xfs");
        return quiet_shell("umount " + dir + "/xfs") && mount_again("base") && mount_overlay();
    }
    bool overlay = false;
};

// The file system is shut down as a power cut would, without writing out
// what is in memory: once just after the runs have ended, when every file
// they converted is converted on the disk, and then at random moments
// during the runs, after which every file that is old on the disk was
// named in a report of its run.
TEST_P(Crash, LeavesEveryFileItsOldOrItsConvertedBytesWithItsOwnAccessAndTimes)
{
    const std::string type = GetParam();
    if (!quiet_shell("command -v xfs_io"))
        GTEST_SKIP() << "skipped: xfs_io is not installed (xfsprogs)";
    if (!mount_files(type))
        GTEST_SKIP() << "skipped: " << why;
    // Files of another owner, whose access and times the new files take
    // before they are written out; from the file system's own current
    // directory and from outside it.
    struct Set {
        const char* directory;
        const char* cwd;
        const char* pattern;
    };
    const Set sets[] = {{"xfs/here", "xfs", "here/*.txt"}, {"xfs/across", ".", "xfs/across/*.txt"}};
    constexpr int FILES = 20;
    std::map<std::string, std::string> original;
    std::mt19937 random(13);
    for (const Set& set : sets) {
        ASSERT_EQ(mkdir(set.directory, 0755), 0);
        for (int i = 0; i < FILES; ++i) {
            // Every other file starts with 300 KB to keep, which is copied
            // as it is (shared blocks, where XFS can).
            std::size_t size = 360000 + random() % 340000;
            original[std::string(set.directory) + "/f" + std::to_string(i) + ".txt"]
                = mixed_text(i, size, i % 2 == 1 ? 300000 : 0);
        }
    }
    std::chrono::microseconds span{0};
    for (int round = 0; round < 4; ++round) {
        const bool during = round > 0;
        for (const auto& [name, text] : original) {
            write_file(name, text);
            ASSERT_EQ(chmod(name.c_str(), 0640), 0);
            ASSERT_EQ(chown(name.c_str(), OWNER, OWNER + 1), 0);
            struct timespec times[2] = {{FILE_TIME, 0}, {FILE_TIME, 789}};
            ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
        }
        int fd = open("xfs", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(syncfs(fd), 0) << "the old files are on the disk";
        close(fd);

        auto start = std::chrono::steady_clock::now();
        std::vector<RunningLinend> runs;
        for (const Set& set : sets) {
            ASSERT_EQ(chdir(set.cwd), 0);
            runs.push_back(start_linend({"-d", set.pattern}));
            ASSERT_EQ(chdir(dir.c_str()), 0);
        }
        if (!during) {
            for (RunningLinend& run : runs) {
                RunResult r = finish_linend(run);
                ASSERT_EQ(r.status, 0) << r.err;
                ASSERT_EQ(r.err, "");
            }
            span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (span.count() + 1)));
        }
        ASSERT_TRUE(shut_down()) << type << " shut down without writing out";
        std::vector<std::string> reports;
        for (RunningLinend& run : runs)
            reports.push_back(finish_linend(run).err);  // failing, where the file system went away under them
        ASSERT_TRUE(mount_files_again()) << "round " << round;

        const char* when = during ? "during the runs" : "after the runs";
        std::map<std::string, bool> converted_bytes;
        for (const auto& [name, text] : original)
            converted_bytes[without_cr_before_lf(text)] = true;
        for (std::size_t s = 0; s < std::size(sets); ++s) {
            const Set& set = sets[s];
            int old_bytes = 0, converted = 0;
            // The names the run gave: its pattern's directory part, then
            // the file's; or the pattern itself, where its directory could
            // not be read.
            const std::string pattern = set.pattern;
            const std::string given = pattern.substr(0, pattern.rfind('/') + 1);
            const bool pattern_reported = reports[s].find(pattern + ": ") != std::string::npos;
            for (int i = 0; i < FILES; ++i) {
                std::string name = std::string(set.directory) + "/f" + std::to_string(i) + ".txt";
                std::string now = read_file(name);
                bool is_old = now == original[name];
                const std::string report = given + "f" + std::to_string(i) + ".txt: ";
                EXPECT_TRUE(!is_old || !during || pattern_reported
                            || reports[s].rfind(report, 0) == 0 || reports[s].find("\n" + report) != std::string::npos)
                    << when << ", round " << round << ": " << name << " is old on the disk, and its run did not "
                    << "name it: \"" << reports[s].substr(0, 400) << "\"";
                bool is_new = now == without_cr_before_lf(original[name]);
                old_bytes += is_old;
                converted += is_new;
                EXPECT_TRUE(is_old || is_new) << when << ", round " << round << ": " << name << ": " << now.size()
                                              << " bytes, neither old nor converted";
                // A run that has ended has put its files on the disk.
                EXPECT_TRUE(during || is_new) << when << ": " << name << " not converted on the disk";
                struct stat st {};
                ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
                EXPECT_EQ(st.st_mode & 07777, 0640u) << when << ": " << name;
                EXPECT_EQ(st.st_uid, OWNER) << when << ": " << name;
                EXPECT_EQ(st.st_gid, OWNER + 1) << when << ": " << name;
                EXPECT_EQ(st.st_mtim.tv_sec, FILE_TIME) << when << ": " << name;
                EXPECT_EQ(st.st_mtim.tv_nsec, 789) << when << ": " << name;
            }
            std::printf("%s shut down %s: %s: %d old, %d converted of %d\n", type.c_str(), when, set.directory,
                        old_bytes, converted, FILES);
        }
        // Only a file that was linked, whole, in the instant before its
        // exchange may be left, or the file it replaced, in the instant
        // after; none after the runs, which wrote out their renames.
        for (const auto& [name, text] : original)
            converted_bytes[text] = true;
        for (const char* directory : {"xfs", "xfs/here", "xfs/across"}) {
            for (const std::string& t : temp_files_in(directory)) {
                EXPECT_TRUE(during) << t << " left after the runs";
                EXPECT_TRUE(converted_bytes.count(read_file(t)) == 1) << t << " left, neither a whole converted file "
                                                                      << "nor one it replaced";
                unlink(t.c_str());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(XfsAndBtrfs, Crash, ::testing::Values("xfs", "btrfs", "overlay"));

using KilledAtRandom = ScratchDir;

// A run on a large file killed at a random moment: the file is its old
// bytes or its new ones. A temporary file has a name only from its link
// to its rename, so only a kill in that instant leaves one, and that one
// holds the whole converted file.
TEST_F(KilledAtRandom, LeavesEachFileOldOrNewAndAtMostOneWholeTemporaryFileThatTheNextRunRemoves)
{
    TmpfsMount tmpfs(dir + "/tmpfs", "size=320m");
    struct Case {
        const char* what;
        const char* directory;
    };
    std::vector<Case> cases{{"in this file system", "files"}};
    ASSERT_EQ(mkdir("files", 0755), 0);
    if (tmpfs.mounted())
        cases.push_back({"on another file system", "tmpfs"});
    else
        std::printf("not on another file system: %s\n", tmpfs.why().c_str());
    constexpr int ROUNDS = 25;
    constexpr int SMALL = 100;
    // Many small files, and a large one among them.
    std::vector<std::string> names;
    std::map<std::string, std::string> original;
    for (int i = 0; i < SMALL; ++i) {
        std::string name = "s";
        name += std::to_string(i);
        names.push_back(name += ".txt");
        original[names.back()] = dos_text(i, 1000 + i * 7);
        if (i == SMALL / 2) {
            names.push_back("big.txt");
            original["big.txt"] = dos_text(7, 4 << 20);
        }
    }
    std::map<std::string, bool> converted_bytes;
    for (const auto& [name, text] : original)
        converted_bytes[without_cr_before_lf(text)] = true;
    std::vector<std::string> args{"-d"};
    args.insert(args.end(), names.begin(), names.end());
    std::mt19937 random(4242);
    for (const Case& c : cases) {
        ASSERT_EQ(chdir(c.directory), 0);
        auto write_all = [&] {
            for (const auto& [name, text] : original)
                write_file(name, text);
        };
        // One whole run gives the span to kill in.
        write_all();
        auto start = std::chrono::steady_clock::now();
        RunResult whole = run_linend(args);
        auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_EQ(whole.status, 0) << c.what << ": " << whole.err;
        int old_bytes = 0, new_bytes = 0, left = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            write_all();
            RunningLinend run = start_linend(args);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (span.count() * 3 / 2 + 1)));
            kill(run.pid, SIGKILL);
            finish_linend(run);
            for (const auto& [name, text] : original) {
                std::string now = read_file(name);
                old_bytes += now == text;
                new_bytes += now == without_cr_before_lf(text);
                EXPECT_TRUE(now == text || now == without_cr_before_lf(text))
                    << c.what << ", round " << round << ": " << name << ": " << now.size()
                    << " bytes, neither old nor converted";
            }
            // Killed between a link and an exchange, the whole converted
            // file is left; between the exchange and the removal of the
            // file it replaced, that file, whose name has its conversion.
            std::vector<std::string> temps = temp_files_in(".");
            EXPECT_LE(temps.size(), 1u) << c.what << ", round " << round;
            for (const std::string& t : temps) {
                ++left;
                const std::string held = read_file(t);
                bool replaced = false;
                for (const auto& [name, text] : original)
                    replaced = replaced || (held == text && read_file(name) == without_cr_before_lf(text));
                EXPECT_TRUE(converted_bytes.count(held) == 1 || replaced) << c.what << ", round " << round << ": "
                    << t << " was left holding " << held.size() << " bytes, neither a whole converted file nor "
                    << "one that its conversion replaced";
            }
            // The next run over the files there removes it.
            RunResult next = run_linend(args);
            EXPECT_EQ(next.status, 0) << c.what << ", round " << round << ": " << next.err;
            EXPECT_EQ(temp_files_in("."), std::vector<std::string>{}) << c.what << ", round " << round;
        }
        ASSERT_EQ(chdir(dir.c_str()), 0);
        std::printf("%s: killed within %lld us of the start; %d files found old, %d converted; "
                    "%d temporary files left (killed between link and exchange, or exchange and removal)\n",
                    c.what, static_cast<long long>(span.count() * 3 / 2), old_bytes, new_bytes, left);
    }
}

// A run over a pattern killed at a random moment, and the same pattern
// run again, as a user retries: whatever the kill left under the shared
// name is the program's own, not a file the pattern gives, so the retry
// converts every file, removes it, and ends with exit 0 and no report.
TEST_F(KilledAtRandom, TheSamePatternRunAgainConvertsEveryFile)
{
    constexpr int ROUNDS = 50;
    constexpr int FILES = 500;
    ASSERT_EQ(mkdir("k", 0755), 0);
    auto write_all = [&] {
        for (int i = 0; i < FILES; ++i)
            write_file("k/f" + std::to_string(i) + ".txt", "one\r\ntwo " + std::to_string(i) + "\r\n");
    };
    write_all();
    auto start = std::chrono::steady_clock::now();
    RunResult whole = run_linend({"-d", "k/*"});
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::mt19937 random(31);
    int left = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        write_all();
        RunningLinend run = start_linend({"-d", "k/*"});
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (span.count() + 1)));
        kill(run.pid, SIGKILL);
        finish_linend(run);
        left += !temp_files_in("k").empty();
        RunResult again = run_linend({"-d", "k/*"});
        EXPECT_EQ(again.status, 0) << "round " << round;
        EXPECT_EQ(again.err.substr(0, 200), "") << "round " << round;
        int old = 0;
        for (int i = 0; i < FILES; ++i)
            old += read_file("k/f" + std::to_string(i) + ".txt") != "one\ntwo " + std::to_string(i) + "\n";
        EXPECT_EQ(old, 0) << "round " << round << ": files not converted";
        EXPECT_EQ(temp_files_in("k"), std::vector<std::string>{}) << "round " << round;
    }
    std::printf("%d of %d kills left a file under the shared name\n", left, ROUNDS);
}

TEST_F(FatMount, NamedTemporaryFileIsUsedWhereNoUnnamedOneCanBeMadeAndNeverLeft)
{
    int fd = open("fat/Sub", O_TMPFILE | O_RDWR, 0600);
    if (fd >= 0) {
        close(fd);
        GTEST_SKIP() << "skipped: this FUSE FAT mount makes unnamed files, so nothing falls back to a named one";
    }
    for (int i = 0; i < 12; ++i)
        write_file("fat/Sub/f" + std::to_string(i / 10) + std::to_string(i % 10) + ".txt", dos_text(i, 3000 + 1000 * i));
    struct Case {
        const char* what;
        const char* cwd;
        std::string command;
        std::vector<std::string> files;     // under fat/Sub
    };
    const std::string linend = LINEND_BINARY;
    // The first under strace, where it is installed, for the writes out.
    const bool traced = quiet_shell("command -v strace");
    const std::string trace = dir + "/trace.txt";
    const std::string tracing = traced ? "ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq -s 0 -o " + trace + " " : "";
    const Case cases[] = {
        {"the current directory on FAT", "fat/Sub", tracing + linend + " -d README.TXT NOTES.TXT",
         {"README.TXT", "NOTES.TXT"}},
        {"the file on FAT, across file systems", ".", linend + " -d fat/Sub/f0[0-5].txt",
         {"f00.txt", "f01.txt", "f02.txt", "f03.txt", "f04.txt", "f05.txt"}},
        {"parallel runs taking turns", "fat", "ls Sub/f0[6-9].txt Sub/f1*.txt | xargs -P4 -n1 " + linend + " -d",
         {"f06.txt", "f07.txt", "f08.txt", "f09.txt", "f10.txt", "f11.txt"}},
    };
    std::map<std::string, std::string> before;
    for (const Case& c : cases)
        for (const std::string& f : c.files)
            before[f] = read_file("fat/Sub/" + f);
    for (const Case& c : cases) {
        ASSERT_EQ(chdir(c.cwd), 0);
        std::string err;
        int status = shell(c.command, &err);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        EXPECT_EQ(status, 0) << c.what << ": " << err;
        EXPECT_EQ(err, "") << c.what;
        for (const std::string& f : c.files)
            EXPECT_EQ(read_file("fat/Sub/" + f), without_cr_before_lf(before[f])) << c.what << ": " << f;
        EXPECT_EQ(temp_files_in("fat"), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(temp_files_in("fat/Sub"), std::vector<std::string>{}) << c.what;
    }
    if (traced) {
        std::vector<PlacedFile> placed = placed_files(read_file(trace));
        EXPECT_EQ(placed.size(), 2u) << "a rename for each file";
        for (const PlacedFile& file : placed)
            EXPECT_TRUE(file.flushed_after_last_write) << file.target << ": " << file.why;
    } else {
        std::printf("writes out not traced: strace is not installed\n");
    }

    // The named file is taken in turn: a run waits for one that holds it.
    ASSERT_EQ(chdir("fat"), 0);
    write_file("Sub/wait.txt", "a\n");
    {
        HeldTempFile held("held", "Sub");
        RunningLinend run = start_linend({"-u", "Sub/wait.txt"});
        EXPECT_TRUE(waits_for_lock(run.pid)) << "the run waits for the named file that another run holds";
        EXPECT_TRUE(held.still_there());
        held.release();
        RunResult r;
        EXPECT_TRUE(finish_linend_within(run, 60, &r)) << "the run ends once the named file is free";
        EXPECT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(read_file("fat/Sub/wait.txt"), "a\r\n");
    EXPECT_EQ(temp_files_in("fat/Sub"), std::vector<std::string>{}) << "the leftover of the held file is taken over";
}

} // namespace

namespace {

// Where files are made under the shared name, a run holds it while it
// converts a file, and never while it writes a report: a run whose error
// stream is a full pipe, stopped in its report, holds up no other run; and
// a name held by a run of the same user that has stopped is waited for a
// bounded time.
TEST_F(FatMount, NoRunHoldsTheNamedFileWhileItReportsOrWaitsForOneWithoutEnd)
{
    if (!mounted)
        return;
    ASSERT_EQ(chdir("fat/Sub"), 0);
    write_file("x.txt", "x\r\n");
    write_file("y.txt", "y\r\n");
    int full[2];
    ASSERT_EQ(pipe(full), 0);
    ASSERT_EQ(fcntl(full[1], F_SETFL, O_NONBLOCK), 0);
    while (write(full[1], "................", 16) == 16) {
    }
    ASSERT_EQ(fcntl(full[1], F_SETFL, 0), 0);
    int stuck = fork();
    ASSERT_GE(stuck, 0);
    if (stuck == 0) {
        dup2(full[1], 2);
        execl(LINEND_BINARY, LINEND_BINARY, "-d", "missing", "x.txt", "missing", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(full[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(still_running(stuck)) << "the first run is stopped in its report";
    RunningLinend other = start_linend({"-d", "y.txt"});
    RunResult r;
    EXPECT_TRUE(finish_linend_within(other, 30, &r)) << "the other run is held up";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("y.txt"), "y\n");
    char drain[4096];
    while (read(full[0], drain, sizeof drain) > 0) {
    }
    close(full[0]);
    int status = 0;
    waitpid(stuck, &status, 0);

    // Held by a run of this user that has stopped: busy, in bounded time.
    write_file("x.txt", "x\r\n");
    write_file("y.txt", "y\r\n");
    {
        HeldTempFile held;
        RunningLinend waiting = start_linend({"-d", "x.txt", "y.txt"});
        EXPECT_TRUE(finish_linend_within(waiting, 60, &r)) << "the run waits without end";
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("x.txt: ") + TEMP_FILE_NAME + ": Device or resource busy\ny.txt: "
                      + TEMP_FILE_NAME + ": Device or resource busy\n");
        EXPECT_TRUE(held.still_there());
    }
    ASSERT_EQ(chdir(dir.c_str()), 0);
}

} // namespace
