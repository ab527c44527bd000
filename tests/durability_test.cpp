// What a crash or a kill leaves: every file its old bytes or its new ones,
// the data of each new file on the disk before it takes the file's place,
// no temporary file left behind; and the named temporary file where a file
// system makes no unnamed one.
#include "support.h"

#include "convert/convert.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <sstream>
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

using CrashOnXfs = LoopMounts;

// The file system is shut down as a power cut would, without writing out
// what is in memory, after another program wrote out one file of its own:
// XFS then writes out the renames of the converted files, and any file
// whose data was not written out before its rename is left empty.
TEST_F(CrashOnXfs, LeavesEveryFileItsOldOrItsConvertedBytes)
{
    if (!mount_image("xfs", 320, "xfs"))
        GTEST_SKIP() << "skipped: " << why;
    if (!quiet_shell("command -v xfs_io"))
        GTEST_SKIP() << "skipped: xfs_io is not installed (xfsprogs)";
    // From the current directory on XFS, the rename; from outside it, the
    // copy into a new file beside the file.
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
            std::string name = std::string(set.directory) + "/f" + std::to_string(i) + ".txt";
            // Every other file starts with 300 KB to keep, which is copied
            // as it is (shared blocks, where XFS can).
            std::size_t size = 360000 + random() % 340000;
            original[name] = mixed_text(i, size, i % 2 == 1 ? 300000 : 0);
            write_file(name, original[name]);
            ASSERT_EQ(chmod(name.c_str(), 0640), 0);
            struct timespec times[2] = {{FILE_TIME, 0}, {FILE_TIME, 789}};
            ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
        }
    }
    int fd = open("xfs", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(syncfs(fd), 0) << "the old files are on the disk";
    close(fd);

    for (const Set& set : sets) {
        ASSERT_EQ(chdir(set.cwd), 0);
        RunResult r = run_linend({"-d", set.pattern});
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(r.status, 0) << set.pattern << ": " << r.err;
        ASSERT_EQ(r.err, "");
    }
    write_file("xfs/other", "another program's file\n");
    ASSERT_TRUE(quiet_shell("xfs_io -c fsync xfs/other"));
    ASSERT_TRUE(quiet_shell("xfs_io -x -c shutdown xfs")) << "shut down without writing out";
    ASSERT_TRUE(mount_again("xfs"));

    for (const Set& set : sets) {
        int old_bytes = 0, converted = 0;
        for (int i = 0; i < FILES; ++i) {
            std::string name = std::string(set.directory) + "/f" + std::to_string(i) + ".txt";
            std::string now = read_file(name);
            bool is_old = now == original[name];
            bool is_new = now == without_cr_before_lf(original[name]);
            old_bytes += is_old;
            converted += is_new;
            EXPECT_TRUE(is_old || is_new) << name << ": " << now.size() << " bytes, neither old nor converted";
            struct stat st {};
            ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
            EXPECT_EQ(st.st_mtim.tv_sec, FILE_TIME) << name;
            EXPECT_EQ(st.st_mtim.tv_nsec, 789) << name;
        }
        EXPECT_EQ(temp_files_in(set.directory), std::vector<std::string>{});
        std::printf("%s: %d old, %d converted of %d\n", set.directory, old_bytes, converted, FILES);
    }
    EXPECT_EQ(temp_files_in("xfs"), std::vector<std::string>{});
}

} // namespace
