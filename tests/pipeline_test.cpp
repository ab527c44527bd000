// One run over many names against one run per name: the same reports, in
// the same order, the same exit status and the same files, whatever fails
// where, also when open files or threads run short; but for the files of a
// directory whose temporary file's name is a file the run is given, where
// one run per name takes that file for a leftover and one run promises to
// leave it, and the files that would need its name, as they were.
#include "support.h"

#include "convert/rewrite.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a tree holds: each regular file's bytes, each link's target.
using Contents = std::map<std::string, std::string>;

void gather(const std::string& path, Contents* contents)
{
    DIR* d = opendir(path.c_str());
    ASSERT_NE(d, nullptr) << path;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string full = path + "/" + name;
        struct stat st {};
        ASSERT_EQ(lstat(full.c_str(), &st), 0) << full;
        if (S_ISDIR(st.st_mode)) {
            gather(full, contents);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            (*contents)[full] = "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            (*contents)[full] = st.st_mode & 0444 ? read_file(full) : "unreadable";
        } else {
            (*contents)[full] = "special";
        }
    }
    closedir(d);
}

// The kinds of name a run may be given. Each fails, or meets another
// name, in its own way.
enum Kind {
    Converted,      // a file to convert
    Unchanged,      // a file with nothing to change
    Missing,
    Directory,
    Fifo,
    Again,          // the name of an earlier file once more
    HardLink,       // another name of an earlier file
    SymbolicLink,   // a link to an earlier file
    OtherPath,      // an earlier file by another path
    Dangling,       // a link to nothing
    Blocked,        // a file whose directory has a FIFO at the temporary name
    Leftover,       // a temporary file no run holds, named as a file
    Unreadable,     // as a user who may not read it
    Spared,         // a file to convert beside a temporary file's name given as a file
    SparedUnchanged,    // one with nothing to change there
    KINDS,
};

// The directory of the Spared kinds, and its file under the temporary
// file's name, named among them halfway through the names.
const std::string SPARED = "spared/";
const std::string SPARED_TEMP = SPARED + "$linend$.$$$";

// What one run promises for a name in SPARED: the file under the
// temporary file's name, and every file that would need that name, are
// left as they were and reported; a file with nothing to change is not.
std::string spared_report(const std::string& name)
{
    if (name == SPARED_TEMP)
        return name + ": File exists\n";
    if (name.rfind(SPARED + "c", 0) == 0)
        return name + ": " + SPARED_TEMP + ": File exists\n";
    return "";
}

// Makes the same tree in the current directory and returns the names of
// a run over it: every kind at many places, next to each other and at the
// edges of however many files are in flight at once.
std::vector<std::string> make_tree(int count)
{
    EXPECT_EQ(mkdir("sub", 0755), 0);
    EXPECT_EQ(mkdir("blocked", 0755), 0);
    EXPECT_EQ(mkfifo("blocked/$linend$.$$$", 0600), 0);
    EXPECT_EQ(mkdir("spared", 0755), 0);
    write_file(SPARED_TEMP, "the user's\r\n");
    std::vector<std::string> names;
    std::string earlier = "sub/first.txt";
    write_file(earlier, "first\r\n");
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        int kind = (i * 7) % KINDS;
        if (kind == Unreadable && geteuid() == 0)
            kind = Converted;   // root reads any file
        if (i == count / 2) {
            names.push_back(SPARED_TEMP);
            continue;
        }
        switch (kind) {
        case Converted:
            earlier = i % 2 ? "sub/c" + n + ".txt" : "c" + n + ".txt";
            write_file(earlier, dos_text(i, 100 + i * 13));
            names.push_back(earlier);
            break;
        case Unchanged:
            write_file("u" + n + ".txt", "unix\n");
            names.push_back("u" + n + ".txt");
            break;
        case Missing:
            names.push_back("missing" + n);
            break;
        case Directory:
            EXPECT_EQ(mkdir(("d" + n).c_str(), 0755), 0);
            names.push_back("d" + n);
            break;
        case Fifo:
            EXPECT_EQ(mkfifo(("p" + n).c_str(), 0600), 0);
            names.push_back("p" + n);
            break;
        case Again:
            names.push_back(earlier);
            break;
        case HardLink:
            EXPECT_EQ(link(earlier.c_str(), ("h" + n).c_str()), 0);
            names.push_back("h" + n);
            break;
        case SymbolicLink:
            EXPECT_EQ(symlink(("../" + earlier).c_str(), ("sub/s" + n).c_str()), 0);
            names.push_back("sub/s" + n);
            break;
        case OtherPath:
            names.push_back("./sub/../" + earlier);
            break;
        case Dangling:
            EXPECT_EQ(symlink("nowhere", ("dangling" + n).c_str()), 0);
            names.push_back("dangling" + n);
            break;
        case Blocked:
            write_file("blocked/b" + n, "b\r\n");
            names.push_back("blocked/b" + n);
            break;
        case Leftover:
            EXPECT_EQ(mkdir(("left" + n).c_str(), 0755), 0);
            write_file("left" + n + "/$linend$.$$$", "left\r\nover\r\n");
            names.push_back("left" + n + "/$linend$.$$$");
            break;
        case Unreadable:
            write_file("r" + n, "r\r\n");
            EXPECT_EQ(chmod(("r" + n).c_str(), 0), 0);
            names.push_back("r" + n);
            break;
        case Spared:
            write_file(SPARED + "c" + n, dos_text(i, 50));
            names.push_back(SPARED + "c" + n);
            break;
        case SparedUnchanged:
            write_file(SPARED + "u" + n, "unix\n");
            names.push_back(SPARED + "u" + n);
            break;
        }
    }
    return names;
}

// The command line of linend -d over `names`, under `limits` (shell
// commands such as "ulimit -n 16"), with `environment` set.
std::vector<std::string> command(const std::vector<std::string>& names, const std::string& limits = "",
                                 const std::string& environment = "")
{
    std::vector<std::string> argv{"sh", "-c", limits + (limits.empty() ? "" : " && ") + "exec env " + environment
                                                  + " \"$@\"",
                                  "sh", LINEND_BINARY, "-d"};
    argv.insert(argv.end(), names.begin(), names.end());
    return argv;
}

RunResult run(const std::vector<std::string>& argv)
{
    RunningLinend running = start_program(argv);
    RunResult result;
    EXPECT_TRUE(finish_linend_within(running, 100, &result)) << "the run never ended";
    return result;
}

using ScratchDirOnly = ScratchDir;

// A nearly full disk: a file whose temporary file finds no room while
// other files in flight hold theirs is tried again in its turn, once the
// files before it have let theirs go, so that one run over many names
// converts and reports what one run per name does.
class NearlyFullDisk : public LoopMounts, public ::testing::WithParamInterface<const char*> {};

TEST_P(NearlyFullDisk, OneRunGivesWhatOneRunPerNameGives)
{
    const std::string type = GetParam();
    constexpr int FILES = 300;
    std::string outcome[2];
    for (int alone = 0; alone < 2; ++alone) {
        const std::string where = "disk" + std::to_string(alone);
        std::unique_ptr<TmpfsMount> tmpfs;
        if (type == "tmpfs") {
            tmpfs = std::make_unique<TmpfsMount>(dir + "/" + where, "size=6m");
            SKIP_UNLESS_MOUNTED(*tmpfs);
        } else if (!mount_image(type, 160, where)) {
            GTEST_SKIP() << "skipped: " << why;
        }
        ASSERT_EQ(chdir(where.c_str()), 0);
        std::vector<std::string> names;
        for (int i = 0; i < FILES; ++i) {
            names.push_back(std::to_string(i));
            names.back().insert(0, 1, 'f');
            write_file(names.back(), dos_text(i, 4000 + (i * 7919) % 30000));
        }
        // What is left free: room for a few temporary files at a time.
        ASSERT_TRUE(quiet_shell("sync; fallocate -l $(( $(df -k --output=avail . | tail -1) * 1024 - 400000 )) filler"
                                " || dd if=/dev/zero of=filler bs=64k count=100000 2>/dev/null; sync"));
        RunResult r = run_linend_over("-d", names, alone == 1);
        const std::string& reports = r.err;
        const int status = r.status;
        int converted = 0;
        for (int i = 0; i < FILES; ++i)
            converted += read_file(names[i]) == without_cr_before_lf(dos_text(i, 4000 + (i * 7919) % 30000));
        outcome[alone] = "status " + std::to_string(status) + ", " + std::to_string(converted) + " converted, reports:\n"
            + reports;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    EXPECT_EQ(outcome[0], outcome[1]) << type;
    std::printf("%s: %s\n", type.c_str(), outcome[1].substr(0, outcome[1].find('\n')).c_str());
}

INSTANTIATE_TEST_SUITE_P(TmpfsAndBtrfs, NearlyFullDisk, ::testing::Values("tmpfs", "btrfs"));

class OneRunOverManyNames : public ScratchDir {
protected:
    static constexpr int COUNT = 300;

    // What one run per name gives, in its own copy of the tree.
    void SetUp() override
    {
        ScratchDir::SetUp();
        ASSERT_EQ(mkdir("one-by-one", 0755), 0);
        ASSERT_EQ(chdir("one-by-one"), 0);
        names = make_tree(COUNT);
        expected.status = 0;
        expected.err.clear();
        for (const std::string& name : names) {
            // Left out of the runs per name, whose next run in the directory
            // would remove the file under the temporary file's name: as
            // made, the files there are as the one run leaves them.
            RunResult r;
            if (name.rfind(SPARED, 0) == 0)
                r = {spared_report(name).empty() ? 0 : 2, "", spared_report(name)};
            else
                r = run(command({name}));
            expected.err += r.err;
            expected.status = std::max(expected.status, r.status);
        }
        gather(".", &expected_files);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }

    // One run over every name in a fresh copy of the tree, under `limits`
    // and `environment`, against one run per name.
    void expect_the_same(const std::string& what, const std::string& limits, const std::string& environment = "")
    {
        std::string copy = "run" + std::to_string(++runs);
        ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
        ASSERT_EQ(chdir(copy.c_str()), 0);
        EXPECT_EQ(make_tree(COUNT), names);
        RunResult r = run(command(names, limits, environment));
        Contents files;
        gather(".", &files);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        EXPECT_EQ(r.status, expected.status) << what;
        EXPECT_EQ(r.err, expected.err) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(files.size(), expected_files.size()) << what;
        for (const auto& [path, content] : expected_files)
            EXPECT_TRUE(files[path] == content) << what << ": " << path;
    }

    std::vector<std::string> names;
    RunResult expected;
    Contents expected_files;
    int runs = 0;
};

TEST_F(OneRunOverManyNames, GivesWhatOneRunPerNameGives)
{
    EXPECT_EQ(expected.status, 2);
    EXPECT_NE(expected.err.find("blocked/b"), std::string::npos) << expected.err;
    // Files of the spared directory to convert before its file under the
    // temporary file's name and after it, in the first batch of 256 files
    // and in the next.
    std::vector<std::size_t> spared;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].rfind(SPARED + "c", 0) == 0)
            spared.push_back(i);
    ASSERT_FALSE(spared.empty());
    EXPECT_LT(spared.front(), COUNT / 2);
    EXPECT_GT(spared.back(), 256u);
    EXPECT_EQ(expected_files["./" + SPARED_TEMP], "the user's\r\n");
    expect_the_same("as it is", "");
    expect_the_same("under a limit of 40 open files", "ulimit -n 40");
    expect_the_same("under a limit of 16 open files", "ulimit -n 16");
}

TEST_F(OneRunOverManyNames, GivesTheSameWhereNoThreadCanBeStarted)
{
    // LeakSanitizer and the check of the sanitizer's place among the
    // libraries do not stand a preload.
    expect_the_same("no thread to be had", "",
                    "LD_PRELOAD=" + std::string(FAILING_THREADS_PRELOAD)
                        + " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
}

// The run's own error stream named as a file, first, among the others and
// last, in runs of few names and of more than a batch: it ends as one run
// per name, each appending to it, leaves it: the reports before it inside
// it, converted, and those after it in the file under its name.
TEST_F(ScratchDirOnly, TheErrorStreamNamedAsAFileEndsAsOneRunPerNameLeavesIt)
{
    struct Case {
        const char* what;
        int count;      // names in all
        int at;         // where the error stream's file is among them
    };
    const Case cases[] = {
        {"first of few", 4, 0}, {"among few", 5, 2}, {"last of few", 5, 4},
        {"first of many", 300, 0}, {"among many", 300, 150}, {"last of many", 300, 299},
    };
    int round = 0;
    for (const Case& c : cases) {
        std::string outcome[2];
        for (int alone = 0; alone < 2; ++alone) {
            const std::string top = "r" + std::to_string(round++);
            ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
            ASSERT_EQ(chdir(top.c_str()), 0);
            write_file("log", "an older line\r\n");
            std::vector<std::string> names;
            for (int i = 0; i < c.count; ++i) {
                if (i == c.at) {
                    names.push_back("log");
                } else if (i % 3 == 0) {
                    names.push_back("missing" + std::to_string(i));
                } else {
                    names.push_back(std::to_string(i));
                    names.back().insert(0, 1, 'f').append(".txt");
                    write_file(names.back(), "a\r\nb\r\n");
                }
            }
            std::string script = alone == 1 ? "" : "\"$0\" -d";
            for (const std::string& name : names) {
                if (alone == 1)
                    script.append("\"$0\" -d ").append(name).append(" 2>>log; ");
                else
                    script.append(" ").append(name);
            }
            if (alone == 0)
                script.append(" 2>>log; ");
            std::vector<std::string> argv{"sh", "-c", script + "true", LINEND_BINARY};
            RunResult r = run(argv);
            outcome[alone] = read_file("log");
            for (const std::string& name : names)
                if (name != "log" && exists(name))
                    outcome[alone] += name + ": " + read_file(name);
            ASSERT_EQ(chdir(dir.c_str()), 0);
        }
        EXPECT_EQ(outcome[0], outcome[1]) << c.what;
        EXPECT_NE(outcome[0].find("missing"), std::string::npos) << c.what;
    }
}

} // namespace
