// The built program started with some of its standard descriptors closed:
// no file it opens takes one of their numbers, so no report lands in a file,
// and where /dev/null cannot be had to fill them it stops before touching
// any file.
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The status a child gives where it could not hide /dev: no status of
// linend's own.
constexpr int NO_NAMESPACE = 120;

struct ClosedRun {
    int status = -1;
    std::string out;        // what it wrote to descriptor 1, where that was open
    std::string err;        // the same for descriptor 2
};

std::string descriptor_list(const std::vector<int>& closed)
{
    std::string list;
    for (int fd : closed) {
        if (!list.empty())
            list += ',';
        list += std::to_string(fd);
    }
    return list;
}

// A file under /tmp for a child's descriptor, removed again by the caller.
int capture_file(char* name, std::size_t size)
{
    std::snprintf(name, size, "/tmp/linend-startup-XXXXXX");
    return mkstemp(name);
}

// Runs the built linend with `args` in the current directory, forked and
// executed here so that the descriptors `closed` are closed in it and the
// others are files of their own. With `hide_dev` the child first mounts an
// empty tmpfs on /dev in a mount namespace of its own, so that /dev/null
// cannot be opened.
ClosedRun run_with_closed(const std::vector<int>& closed, const std::vector<std::string>& args,
                          bool hide_dev = false)
{
    ClosedRun result;
    char in_name[64], out_name[64], err_name[64];
    int in_fd = capture_file(in_name, sizeof in_name);
    int out_fd = capture_file(out_name, sizeof out_name);
    int err_fd = capture_file(err_name, sizeof err_name);
    EXPECT_GE(in_fd, 0) << std::strerror(errno);
    EXPECT_GE(out_fd, 0) << std::strerror(errno);
    EXPECT_GE(err_fd, 0) << std::strerror(errno);
    std::vector<std::string> copies{LINEND_BINARY};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    bool close_fd[3] = {false, false, false};
    for (int fd : closed)
        close_fd[fd] = true;

    pid_t pid = in_fd >= 0 && out_fd >= 0 && err_fd >= 0 ? fork() : -1;
    if (pid == 0) {
        // Only calls that are safe between fork and exec from here on.
        if (hide_dev && (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         mount("linend-test", "/dev", "tmpfs", 0, "size=64k") != 0))
            _exit(NO_NAMESPACE);
        int sources[3] = {in_fd, out_fd, err_fd};
        for (int fd = 0; fd < 3; ++fd)
            if (dup2(sources[fd], fd) != fd)
                _exit(127);
        for (int fd : sources)
            if (close(fd) != 0)
                _exit(127);
        for (int fd = 0; fd < 3; ++fd)
            if (close_fd[fd] && close(fd) != 0)
                _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0) << "fork: " << std::strerror(errno);
    if (pid > 0) {
        int status = 0;
        pid_t waited;
        while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        EXPECT_EQ(waited, pid) << "waitpid: " << std::strerror(errno);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            EXPECT_EQ(close(fd), 0) << std::strerror(errno);
        }
    }
    result.out = close_fd[1] ? "" : read_file(out_name);
    result.err = close_fd[2] ? "" : read_file(err_name);
    for (const char* name : {in_name, out_name, err_name})
        EXPECT_EQ(unlink(name), 0) << name << ": " << std::strerror(errno);
    return result;
}

// The sets of closed descriptors a run is started with.
const std::vector<std::vector<int>> CLOSED_SETS = {
    {2}, {1, 2}, {0, 2}, {0, 1, 2}, {0}, {1}, {0, 1},
};

using ClosedDescriptors = ScratchDir;

TEST_F(ClosedDescriptors, NoReportLandsInAFileAndEveryFileIsConverted)
{
    // The missing file's report is written before the file is converted in
    // one order and after it in the other.
    const std::vector<std::vector<std::string>> orders = {
        {"-d", "missing", "a.txt"},
        {"-d", "a.txt", "missing"},
        {"-d", "a.txt", "missing", "b.txt"},
    };
    for (const std::vector<int>& closed : CLOSED_SETS) {
        for (const std::vector<std::string>& args : orders) {
            std::string label = "closed " + descriptor_list(closed) + ", linend";
            for (const std::string& a : args)
                label += " " + a;
            SCOPED_TRACE(label);
            write_file("a.txt", "a\r\nb\r\n");
            write_file("b.txt", "one\r\ntwo\r\n");
            ClosedRun r = run_with_closed(closed, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(read_file("a.txt"), "a\nb\n");
            EXPECT_EQ(read_file("b.txt"), args.size() == 4 ? "one\ntwo\n" : "one\r\ntwo\r\n");
            EXPECT_EQ(names_in("."), (std::vector<std::string>{"a.txt", "b.txt"})) << "nothing else is made";
            EXPECT_EQ(r.out, "") << "standard output is never written";
            bool err_open = std::find(closed.begin(), closed.end(), 2) == closed.end();
            EXPECT_EQ(r.err, err_open ? "missing: No such file or directory\n" : "");
        }
    }
}

TEST_F(ClosedDescriptors, WithoutDevNullNoFileIsTouched)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: hiding /dev/null needs a mount namespace, which needs root";
    // With every descriptor open the run has no need of /dev/null: it
    // converts as ever.
    write_file("a.txt", "a\r\nb\r\n");
    ClosedRun r = run_with_closed({}, {"-d", "missing", "a.txt"}, true);
    if (r.status == NO_NAMESPACE)
        GTEST_SKIP() << "skipped: no mount namespace with an empty /dev could be made";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file("a.txt"), "a\nb\n");
    EXPECT_EQ(r.err, "missing: No such file or directory\n");

    for (const std::vector<int>& closed : CLOSED_SETS) {
        SCOPED_TRACE("closed " + descriptor_list(closed));
        write_file("a.txt", "a\r\nb\r\n");
        r = run_with_closed(closed, {"-d", "missing", "a.txt"}, true);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file("a.txt"), "a\r\nb\r\n") << "left as it was";
        EXPECT_EQ(names_in("."), (std::vector<std::string>{"a.txt"}));
        EXPECT_EQ(r.out, "");
        bool err_open = std::find(closed.begin(), closed.end(), 2) == closed.end();
        EXPECT_EQ(r.err, err_open ? "/dev/null: No such file or directory\n" : "");
    }
}

} // namespace
