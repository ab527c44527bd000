// Drives on this system, and the built program on a real FAT file system
// (a FUSE mount of an image made with dosfstools and mtools) and on a CD
// image with Rock Ridge names.
#include "support.h"

#include "platform/drive.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

namespace {

std::string file_system_of(const char* directory)
{
    DriveId drive;
    if (path_drive(directory, std::strlen(directory), &drive) != 1)
        return "<no drive>";
    char name[16];
    if (drive_file_system_name(drive, directory, name, sizeof name) != 0)
        return "<failed>";
    return name;
}

using Drives = ScratchDir;

TEST_F(Drives, NamesTheFileSystemThatHoldsADirectory)
{
    DriveId here, sub;
    ASSERT_TRUE(current_drive(&here));
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(path_drive("sub/x", 4, &sub), 1);
    EXPECT_EQ(sub, here);
    EXPECT_EQ(path_drive("x", 0, &sub), 0) << "no directory part: the current drive";
    EXPECT_EQ(path_drive("missing/x", 8, &sub), -1);
    EXPECT_NE(file_system_of("."), "<failed>");
    TmpfsMount mount(dir + "/tmp");
    SKIP_UNLESS_MOUNTED(mount);
    EXPECT_EQ(file_system_of("tmp/"), "tmpfs");
}

// Bytes as hex pairs, for a message.
std::string hex_of(const std::string& bytes)
{
    std::string text;
    char pair[4];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", c);
        text += pair;
    }
    return text;
}

TEST_F(FatMount, GeneratedNamesAreStoredInLowerCase)
{
    EXPECT_EQ(file_system_of("fat/"), "FAT");
    ASSERT_EQ(chdir("fat"), 0);
    RunResult r = run_linend({"-d", "Sub/*.TXT"});
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names_in("fat/Sub"), (std::vector<std::string>{"notes.txt", "readme.txt"}));
    EXPECT_EQ(read_file("fat/Sub/readme.txt"), "one\ntwo\n");
    EXPECT_EQ(read_file("fat/Sub/notes.txt"), "one\ntwo\n");
    EXPECT_EQ(names_in("fat"), (std::vector<std::string>{"Sub"})) << "no temporary file is left";
}

// The image mounted where the mount table's line for it is longer than a
// page: its directory's path alone fills most of one. Found all the same,
// by its whole line, and the names a pattern finds are folded.
TEST_F(FatMount, MountedAtALongPathFoldsNamesAsAnywhere)
{
    ASSERT_TRUE(unmount());
    std::string deep = dir;
    const std::string component(200, 'd');
    while (deep.size() + component.size() + 1 < 4060) {
        deep += "/" + component;
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    ASSERT_TRUE(quiet_shell("fusefat -o rw+ " + dir + "/fat.img " + deep)) << "mounted at " << deep.size() << " bytes";
    struct stat here {}, there {};
    ASSERT_EQ(stat(dir.c_str(), &here), 0);
    ASSERT_EQ(stat(deep.c_str(), &there), 0);
    ASSERT_NE(here.st_dev, there.st_dev) << "fusefat did not mount";
    ASSERT_EQ(chdir(deep.c_str()), 0);
    EXPECT_EQ(file_system_of("Sub/"), "FAT");
    RunResult r = run_linend({"-d", "Sub/*.TXT"});
    std::vector<std::string> names = names_in("Sub");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    quiet_shell("fusermount -u " + deep);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "readme.txt"}));
}

TEST_F(FatMount, APatternFromAnotherFileSystemFoldsByTheFileSystemOfItsDirectory)
{
    RunResult r = run_linend({"-d", "fat/Sub/R*"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in("fat/Sub"), (std::vector<std::string>{"NOTES.TXT", "readme.txt"}));
    EXPECT_EQ(read_file("fat/Sub/readme.txt"), "one\ntwo\n");
}

// One file named under two spellings, here where each spelling has an
// inode number of its own, typed or found by a pattern (which puts it in
// lower case): one run converts it twice, in the order named, as one run
// per name does.
TEST_F(FatMount, OneFileUnderTwoSpellingsConvertsOnceForEach)
{
    const std::vector<std::vector<std::string>> cases{
        {"Sub/NOTES.TXT", "Sub/notes.txt"},
        {"Sub/NOTES.TXT", "Sub/README.TXT", "Sub/notes.TXT", "Sub/readme.txt"},
        {"Sub/NOTES.TXT", "Sub/*.TXT"},
    };
    for (const auto& names : cases) {
        std::string outcome[2];
        for (int alone = 0; alone < 2; ++alone) {
            // Made afresh: fusefat does not shorten a file opened to be
            // emptied.
            for (const char* name : {"fat/Sub/README.TXT", "fat/Sub/NOTES.TXT"}) {
                unlink(name);
                write_file(name, "one\ntwo\n");
            }
            // fusefat stamps a file it lets go of a moment after its last
            // close: mounted again, the files are as written.
            ASSERT_TRUE(unmount() && mount());
            ASSERT_EQ(chdir("fat"), 0);
            RunResult r = run_linend_over("-u", names, alone == 1);
            const std::string& reports = r.err;
            const int status = r.status;
            ASSERT_EQ(chdir(".."), 0);
            outcome[alone] = "status " + std::to_string(status) + ", reports \"" + reports + "\", readme \""
                + hex_of(read_file("fat/Sub/readme.txt")) + "\", notes \"" + hex_of(read_file("fat/Sub/notes.txt"))
                + "\"";
        }
        EXPECT_EQ(outcome[0], outcome[1]) << names.size() << " names, the last " << names.back();
        EXPECT_EQ(outcome[0].rfind("status 0, reports \"\"", 0), 0u) << outcome[0];
    }
}

// A file of the user's under the temporary file's name, given to a run by
// that name or in other letters: the run neither converts it nor removes
// it, and makes no temporary file beside it, under its name, for the
// other files of its directory, which stay as they were. Found by a
// pattern, it is the program's own, no file given: a leftover, removed,
// and the files beside it are converted.
TEST_F(FatMount, AFileUnderTheSharedNameGivenToARunIsNeverRemovedByIt)
{
    const std::string temp = "Sub/$linend$.$$$";
    const std::string exists = ": File exists\n";
    const std::string readme = "Sub/README.TXT: " + temp + exists;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{temp, "Sub/README.TXT"}, temp + exists + readme},
        {{"Sub/README.TXT", "Sub/$LINEND$.$$$"}, readme + "Sub/$LINEND$.$$$" + exists},
    };
    for (const auto& [names, reports] : cases) {
        unlink(("fat/" + temp).c_str());
        write_file("fat/" + temp, "the user's\r\n");
        ASSERT_EQ(chdir("fat"), 0);
        RunResult r = run_linend_over("-d", names, false);
        ASSERT_EQ(chdir(".."), 0);
        EXPECT_EQ(r.status, 2) << names[0];
        EXPECT_EQ(r.err, reports) << names[0];
        EXPECT_EQ(r.out, "") << names[0];
        EXPECT_EQ(read_file("fat/" + temp), "the user's\r\n") << names[0];
        EXPECT_EQ(read_file("fat/Sub/README.TXT"), "one\r\ntwo\r\n") << names[0];
        EXPECT_EQ(read_file("fat/Sub/NOTES.TXT"), "one\r\ntwo\r\n") << names[0];
    }
    unlink(("fat/" + temp).c_str());
    write_file("fat/" + temp, "a killed run's\r\n");
    ASSERT_EQ(chdir("fat"), 0);
    RunResult r = run_linend({"-d", "Sub/*"});
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(r.err, "") << "through a pattern";
    EXPECT_EQ(r.status, 0) << "through a pattern";
    EXPECT_EQ(names_in("fat/Sub"), (std::vector<std::string>{"notes.txt", "readme.txt"})) << "the leftover removed";
    EXPECT_EQ(read_file("fat/Sub/readme.txt"), "one\ntwo\n");
}

std::string shown_time(time_t time)
{
    char text[32];
    struct tm parts {};
    gmtime_r(&time, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

TEST_F(FatMount, ConvertedFilesKeepTheirModificationTimeOnTheDisk)
{
    // Files of a time long past, put into the image while it is not
    // mounted; the time as fusefat gives it, before and after the
    // conversion, with the image mounted afresh. FAT keeps it to 2 s.
    constexpr int FILES = 10;
    ASSERT_TRUE(unmount());
    std::vector<std::string> args{"-d"};
    for (int i = 0; i < FILES; ++i) {
        const std::string name = "OLD" + std::to_string(i) + ".TXT";
        write_file("old.txt", "file " + std::to_string(i) + "\r\nline two\r\n");
        ASSERT_TRUE(quiet_shell("touch -d '2001-02-03 04:05:06' old.txt && mcopy -m -i fat.img old.txt ::Sub/" + name));
        args.push_back("fat/Sub/" + name);
    }
    ASSERT_TRUE(mount());
    std::vector<time_t> before;
    for (std::size_t i = 1; i < args.size(); ++i) {
        struct stat st {};
        ASSERT_EQ(stat(args[i].c_str(), &st), 0) << args[i];
        before.push_back(st.st_mtime);
    }
    RunResult r = run_linend(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(unmount());
    ASSERT_TRUE(mount());
    for (std::size_t i = 1; i < args.size(); ++i) {
        SCOPED_TRACE(args[i]);
        EXPECT_EQ(read_file(args[i]), "file " + std::to_string(i - 1) + "\nline two\n");
        struct stat st {};
        ASSERT_EQ(stat(args[i].c_str(), &st), 0);
        EXPECT_LT(std::abs(static_cast<long long>(st.st_mtime - before[i - 1])), 2)
            << "the modification time before: " << shown_time(before[i - 1]) << ", after: " << shown_time(st.st_mtime);
    }
}

// Runs linend on a pattern under strace; the count of file system queries
// it made (statfs calls, reads of the mount table); -1 without strace.
int queries_for_pattern(const std::string& pattern)
{
    if (!quiet_shell("command -v strace"))
        return -1;
    // LeakSanitizer cannot run under strace.
    std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=statfs,openat -o trace.txt ") + LINEND_BINARY
        + " -d '" + pattern + "'";
    EXPECT_TRUE(quiet_shell(command)) << command;
    std::string trace = read_file("trace.txt");
    int count = 0;
    for (const char* what : {"statfs(", "mountinfo"})
        for (std::size_t at = 0; (at = trace.find(what, at)) != std::string::npos; ++at)
            ++count;
    return count;
}

TEST_F(LoopMounts, FileSystemsAreNamedAndAskedOncePerPattern)
{
    struct Case {
        const char* type;
        int megabytes;
        const char* expected;
    };
    for (const Case& c : {Case{"btrfs", 160, "btrfs"}, Case{"xfs", 320, "xfs"}, Case{"ext4", 16, "ext4"}}) {
        std::string where = std::string("m-") + c.type;
        if (!mount_image(c.type, c.megabytes, where)) {
            std::printf("skipped %s: %s\n", c.type, why.c_str());
            continue;
        }
        std::string files = where;
        if (std::string(c.type) == "btrfs") {
            ASSERT_TRUE(quiet_shell("btrfs subvolume create " + where + "/sub")) << "a btrfs subvolume";
            files += "/sub";
            EXPECT_EQ(file_system_of((where + "/").c_str()), "btrfs") << "the top level";
        }
        EXPECT_EQ(file_system_of((files + "/").c_str()), c.expected);
        for (int i = 0; i < 300; ++i)
            write_file(files + "/F" + std::to_string(i) + ".TXT", "a\r\n");
        int queries = queries_for_pattern(files + "/*.TXT");
        if (queries < 0)
            std::printf("query count not checked: strace is not installed\n");
        else
            EXPECT_EQ(queries, 1) << c.type << ": one query for a pattern of 300 names";
        EXPECT_EQ(read_file(files + "/F7.TXT"), "a\n");
        std::vector<std::string> names = names_in(files);
        EXPECT_NE(std::find(names.begin(), names.end(), "F7.TXT"), names.end()) << "names keep their case";
    }
    if (mounts.empty())
        GTEST_SKIP() << "skipped: " << why;
    TmpfsMount tmpfs(dir + "/t");
    SKIP_UNLESS_MOUNTED(tmpfs);
    EXPECT_EQ(file_system_of("t/"), "tmpfs");
}

TEST_F(Drives, NamesOnOtherFileSystemsKeepTheirCase)
{
    ASSERT_EQ(mkdir("Sub", 0755), 0);
    write_file("Sub/README.TXT", "a\r\n");
    RunResult r = run_linend({"-d", "Sub/*.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in("Sub"), (std::vector<std::string>{"README.TXT"}));
    TmpfsMount mount(dir + "/tmpfs");
    SKIP_UNLESS_MOUNTED(mount);
    write_file("tmpfs/NOTES.TXT", "a\r\n");
    ASSERT_EQ(chdir("tmpfs"), 0);
    r = run_linend({"-d", "*.TXT"});
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in("tmpfs"), (std::vector<std::string>{"NOTES.TXT"}));
}

// An unmount at the end of its scope.
struct Unmounting {
    std::string command;
    ~Unmounting()
    {
        if (!command.empty())
            quiet_shell(command);
    }
};

// A CD image with Rock Ridge names, whose look-ups tell letter case: the
// names a pattern finds (without regard to case, as on every CD) stay as
// found, so that each leads to its file. Mounted by the kernel (as root)
// and through fuseiso. A CD cannot be written: each file is reported
// under its name as found, with the error of its conversion, never as a
// file that does not exist.
TEST_F(Drives, OnACdWithRockRidgeNamesFoundNamesKeepTheirCase)
{
    if (!quiet_shell("command -v genisoimage"))
        GTEST_SKIP() << "skipped: genisoimage is not installed (genisoimage)";
    ASSERT_EQ(mkdir("tree", 0755), 0);
    ASSERT_EQ(mkdir("tree/SUB", 0755), 0);
    const std::vector<std::string> names{"Mixed.Txt", "README.TXT", "lower.txt"};   // in byte order
    for (const std::string& name : names)
        write_file("tree/SUB/" + name, "a\r\n");
    ASSERT_TRUE(quiet_shell("genisoimage -quiet -R -o rr.iso tree"));
    struct Mounting {
        const char* how;
        const char* mount;
        const char* unmount;
        const char* error;      // the report of each file; null: any but a missing file's
    };
    const Mounting mountings[] = {
        {"the kernel", "mount -o loop,ro rr.iso cd", "umount cd", "Read-only file system"},
        {"fuseiso", "fuseiso rr.iso cd", "fusermount -u cd", nullptr},
    };
    std::string skipped;
    int checked = 0;
    for (const Mounting& m : mountings) {
        SCOPED_TRACE(m.how);
        ASSERT_EQ(mkdir("cd", 0755), 0);
        Unmounting unmounting;
        if (quiet_shell(m.mount))
            unmounting.command = m.unmount;
        if (file_system_of("cd/") != "CDFS") {
            std::string why = std::string(m.how) + " did not mount the image (" + m.mount + ")";
            std::printf("not checked: %s\n", why.c_str());
            skipped += (skipped.empty() ? "" : "; ") + why;
            rmdir("cd");
            continue;
        }
        ASSERT_EQ(names_in("cd/SUB"), names) << "Rock Ridge names";
        RunResult r = run_linend({"-d", "cd/SUB/*.TXT"});
        EXPECT_EQ(r.status, 2) << r.err;
        std::string expected;
        for (const std::string& name : names) {
            const std::string line = "cd/SUB/" + name + ": ";
            std::size_t at = r.err.find(line);
            ASSERT_NE(at, std::string::npos) << "reported under its name as found: " << name << "\n" << r.err;
            std::size_t end = r.err.find('\n', at);
            std::string text = r.err.substr(at + line.size(), end - at - line.size());
            EXPECT_NE(text, "No such file or directory") << name;
            if (m.error != nullptr) {
                EXPECT_EQ(text, m.error) << name;
            }
            expected += line + text + "\n";
        }
        EXPECT_EQ(r.err, expected) << "one report for each file, in the order found";
        EXPECT_EQ(read_file("cd/SUB/README.TXT"), "a\r\n");
        ++checked;
        unmounting.command.clear();
        ASSERT_TRUE(quiet_shell(m.unmount));
        ASSERT_EQ(rmdir("cd"), 0);
    }
    if (checked == 0)
        GTEST_SKIP() << "skipped: " << skipped << " (mounts need root, fuseiso /dev/fuse)";
}

} // namespace
