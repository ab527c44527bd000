// Who may reach a converted file, as the built program leaves it: its
// extended attributes and access control list kept whole or the file left
// as it was, no entry inherited from a directory, the set-id bits, a group
// that could not be kept given no more than others had, the inode flags
// users set; and the private start of a new file.
#include "support.h"

#include "convert/rewrite.h"
#include "platform/file_access.h"
#include "platform/temp_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <map>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using Attributes = std::map<std::string, std::string>;

// Every extended attribute of `path` by name, its access control list
// (system.posix_acl_access) among them.
Attributes attributes_of(const std::string& path)
{
    Attributes all;
    ssize_t size = llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0)
        return all;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = llistxattr(path.c_str(), names.data(), names.size());
    EXPECT_GE(size, 0) << path << ": " << std::strerror(errno);
    for (std::size_t at = 0; size > 0 && at < static_cast<std::size_t>(size); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        std::string value(static_cast<std::size_t>(std::max<ssize_t>(lgetxattr(path.c_str(), name, nullptr, 0), 0)), '\0');
        ssize_t n = lgetxattr(path.c_str(), name, value.data(), value.size());
        EXPECT_GE(n, 0) << path << ": " << name << ": " << std::strerror(errno);
        value.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        all[name] = value;
    }
    return all;
}

struct stat status_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

std::vector<std::string> names_in(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int shell(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_setfacl()
{
    return shell("command -v setfacl >/dev/null") == 0;
}

#define SKIP_UNLESS_SETFACL() \
    if (!have_setfacl()) GTEST_SKIP() << "skipped: setfacl is not installed (package acl)"

// The inode flags of `path` (chattr's letters), -1 where it has none.
int flags_of(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = -1;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        flags = -1;
    if (fd >= 0)
        close(fd);
    return flags;
}

bool set_flags(const std::string& path, int flags)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int now = 0;
    bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 && (now |= flags, ioctl(fd, FS_IOC_SETFLAGS, &now) == 0);
    if (fd >= 0)
        close(fd);
    return set;
}

// Runs the built linend in the current directory as the user `uid` with
// the group `gid` alone.
RunResult run_linend_as(uid_t uid, gid_t gid, const std::vector<std::string>& args)
{
    char out_name[] = "/tmp/linend-out-XXXXXX";
    char err_name[] = "/tmp/linend-err-XXXXXX";
    int out = mkstemp(out_name);
    int err = mkstemp(err_name);
    std::string program = LINEND_BINARY;
    std::vector<std::string> copies = args;
    std::vector<char*> argv{program.data()};
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    RunResult result;
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 || setgroups(0, nullptr) != 0
            || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(out);
    close(err);
    result.out = read_file(out_name);
    result.err = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    return result;
}

using FileAccess = LoopMounts;

TEST_F(FileAccess, ManyAttributesAndAnAccessControlListAreKeptWhole)
{
    SKIP_UNLESS_SETFACL();
    if (!mount_image("xfs", 320, "xfs"))
        GTEST_SKIP() << "skipped: " << why;
    const std::string path = dir + "/xfs/f.txt";
    write_file(path, "a\r\nb\r\n");
    // 13 KB of names, and a value of the largest size there is.
    std::size_t names = 0;
    for (int i = 0; i < 200; ++i) {
        std::string name = "user.attribute." + std::string(45, 'n') + "." + std::to_string(1000 + i);
        std::string value = "value " + std::to_string(i);
        ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << std::strerror(errno);
        names += name.size() + 1;
    }
    ASSERT_GT(names, 12000u);
    std::string large(XATTR_SIZE_MAX, 'v');
    ASSERT_EQ(setxattr(path.c_str(), "user.large", large.data(), large.size(), 0), 0) << std::strerror(errno);
    // The list denies the owning group what the permission bits give it.
    ASSERT_EQ(shell("setfacl -m u:nobody:rw,g::--- " + path), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    // A file capability, which a change of owner would clear: the file is
    // another user's, and the new one root's until it is given back.
    ASSERT_EQ(chown(path.c_str(), 1, 1), 0);
    vfs_cap_data capability{};
    capability.magic_etc = VFS_CAP_REVISION_2;
    capability.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
    ASSERT_EQ(setxattr(path.c_str(), "security.capability", &capability, XATTR_CAPS_SZ_2, 0), 0) << std::strerror(errno);
    Attributes before = attributes_of(path);
    ASSERT_GE(before.size(), 203u);     // XFS shows root the list once more, as trusted.SGI_ACL_FILE
    ASSERT_EQ(before.count("system.posix_acl_access"), 1u);

    // From a current directory on that file system, then from another.
    struct Case {
        const char* cwd;
        const char* option;
        const char* converted;
    };
    for (const Case& c : {Case{"xfs", "-d", "a\nb\n"}, Case{".", "-u", "a\r\nb\r\n"}}) {
        SCOPED_TRACE(c.cwd);
        ASSERT_EQ(chdir((dir + "/" + c.cwd).c_str()), 0);
        RunResult r = run_linend({c.option, path});
        ASSERT_EQ(chdir(dir.c_str()), 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path), c.converted);
        EXPECT_TRUE(attributes_of(path) == before) << "every attribute and the list, mask and all";
        EXPECT_EQ(status_of(path).st_mode & 07777, 0660u);
        EXPECT_EQ(status_of(path).st_uid, 1u);
    }
}

TEST_F(FileAccess, AnAttributeThatCannotBeCopiedLeavesTheFileAsItWas)
{
    // A tmpfs of few inodes has room for few user attributes: those of the
    // file fit, a second copy of them does not.
    TmpfsMount small(dir + "/small", "size=4m,nr_inodes=8");
    SKIP_UNLESS_MOUNTED(small);
    write_file("small/f.txt", "a\r\n");
    std::string value(1000, 'v');
    for (const char* name : {"user.one", "user.two", "user.three"})
        if (setxattr("small/f.txt", name, value.data(), value.size(), 0) != 0)
            GTEST_SKIP() << "skipped: this tmpfs stores no user attributes (" << std::strerror(errno) << ")";
    Attributes before = attributes_of("small/f.txt");
    mode_t mode = status_of("small/f.txt").st_mode;

    // Made in the current directory there, and beside the file from another.
    struct Case {
        const char* cwd;
        const char* name;
    };
    for (const Case& c : {Case{"small", "f.txt"}, Case{".", "small/f.txt"}}) {
        SCOPED_TRACE(c.cwd);
        ASSERT_EQ(chdir(c.cwd), 0);
        RunResult r = run_linend({"-d", c.name});
        ASSERT_EQ(chdir(dir.c_str()), 0);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string(c.name) + ": No space left on device\n");
        EXPECT_EQ(read_file("small/f.txt"), "a\r\n");
        EXPECT_TRUE(attributes_of("small/f.txt") == before);
        EXPECT_EQ(status_of("small/f.txt").st_mode, mode);
        EXPECT_EQ(names_in("small"), std::vector<std::string>{"f.txt"}) << "no temporary file is left";
    }
}

TEST_F(FileAccess, NoEntryComesFromADefaultAccessControlList)
{
    SKIP_UNLESS_SETFACL();
    if (!mount_image("ext4", 16, "ext4"))
        GTEST_SKIP() << "skipped: " << why;
    TmpfsMount tmpfs(dir + "/tmpfs");
    SKIP_UNLESS_MOUNTED(tmpfs);
    // Every directory involved gives nobody all rights to what is made in it.
    for (const char* d : {"ext4/cwd", "ext4/private", "tmpfs/cwd"}) {
        ASSERT_EQ(mkdir(d, 0755), 0);
        ASSERT_EQ(shell(std::string("setfacl -d -m u:nobody:rwx ") + d), 0);
    }
    const std::string path = dir + "/ext4/private/p.txt";
    // From the same file system and from a tmpfs; a file without a list of
    // its own and one with.
    for (const char* cwd : {"ext4/cwd", "tmpfs/cwd"}) {
        for (const char* own : {"", "u:daemon:r"}) {
            SCOPED_TRACE(std::string(cwd) + " " + own);
            write_file(path, "a\r\n");
            ASSERT_EQ(shell("setfacl -b " + path), 0);
            if (*own != '\0') {
                ASSERT_EQ(shell("setfacl -m " + std::string(own) + " " + path), 0);
            }
            ASSERT_EQ(chmod(path.c_str(), 0640), 0);
            Attributes before = attributes_of(path);
            ASSERT_EQ(before.count("system.posix_acl_access"), *own != '\0' ? 1u : 0u);
            ASSERT_EQ(chdir(cwd), 0);
            RunResult r = run_linend({"-d", path});
            ASSERT_EQ(chdir(dir.c_str()), 0);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(path), "a\n");
            EXPECT_TRUE(attributes_of(path) == before) << "the file's own list, or none";
            EXPECT_EQ(status_of(path).st_mode & 07777, 0640u);
        }
    }
}

TEST_F(FileAccess, SetIdBitsGoOnlyWithTheOwnerOrGroupThatCouldNotBeKept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: converting as another user needs root";
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "skipped: this system has no user nobody";
    uid_t user = nobody->pw_uid;
    gid_t group = nobody->pw_gid;
    ASSERT_NE(group, 0u);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    struct Case {
        const char* name;
        uid_t converted_by;
        uid_t owner;
        gid_t group;
        uid_t owner_after;
        gid_t group_after;
        mode_t mode_after;
    };
    const Case cases[] = {
        {"owner", user, user, 0, user, group, 04755},           // the owner kept, not the group nor its w
        {"both", user, user, group, user, group, 06775},        // both kept without a change of hands
        {"group", user, 0, group, user, group, 02775},          // the group kept, not the owner
        {"by-root", 0, user, 0, user, 0, 06775},                // both given back, which clears them
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        SCOPED_TRACE(name);
        write_file(name, "a\r\n");
        ASSERT_EQ(chown(name.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(name.c_str(), 06775), 0);
        RunResult r = run_linend_as(c.converted_by, c.converted_by == 0 ? 0 : group, {"-d", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(name), "a\n");
        struct stat st = status_of(name);
        EXPECT_EQ(st.st_uid, c.owner_after);
        EXPECT_EQ(st.st_gid, c.group_after);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
    }
}

// The entries of an access control list as getfacl shows them (names,
// no effective rights), "" where the file has none beyond its bits.
std::string list_of(const std::string& path)
{
    if (attributes_of(path).count("system.posix_acl_access") == 0)
        return "";
    std::string out = "list.out";
    EXPECT_EQ(shell("getfacl -cEp " + path + " > " + out), 0);
    std::string text = read_file(out);
    unlink(out.c_str());
    return text;
}

// The permissions of the entry `tag` ("group::", "other::") in a listing of
// list_of, as bits 0-7.
unsigned entry_bits(const std::string& list, const std::string& tag)
{
    std::size_t at = list.find("\n" + tag);
    if (list.compare(0, tag.size(), tag) == 0)
        at = 0;
    else if (at != std::string::npos)
        ++at;
    EXPECT_NE(at, std::string::npos) << tag << " in\n" << list;
    if (at == std::string::npos)
        return 7;
    std::string rwx = list.substr(at + tag.size(), 3);
    return (rwx[0] == 'r' ? 4u : 0u) | (rwx[1] == 'w' ? 2u : 0u) | (rwx[2] == 'x' ? 1u : 0u);
}

// What the owning group may do: its bits, or in a file with a list its
// entry as the mask lets it.
unsigned owning_group_bits(mode_t mode, const std::string& list)
{
    if (list.empty())
        return (mode >> 3) & 7;
    return entry_bits(list, "group::") & entry_bits(list, "mask::");
}

TEST_F(FileAccess, AGroupThatCouldNotBeKeptGetsNoMoreThanOthersHad)
{
    SKIP_UNLESS_SETFACL();
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: files of other users, converted by another, need root";
    // getpwnam's record is overwritten by the next call.
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "skipped: this system has no user nobody";
    uid_t user = nobody->pw_uid;
    gid_t group = nobody->pw_gid;
    struct passwd* daemon = getpwnam("daemon");
    if (daemon == nullptr)
        GTEST_SKIP() << "skipped: this system has no user daemon";
    uid_t other_user = daemon->pw_uid;
    gid_t other_group = daemon->pw_gid;
    ASSERT_NE(group, other_group);
    ASSERT_NE(group, 0u);
    // A directory of the converting user, with files of others in it.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir("gw", 0755), 0);
    ASSERT_EQ(chown("gw", user, group), 0);
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char* list;           // setfacl's entries, or none
        mode_t mode_after;
        const char* list_after;     // getfacl's, "" for none
    };
    const Case cases[] = {
        // Not kept: the new group had only what others had.
        {"plain", other_user, other_group, 0664, "", 0644, ""},
        {"others-more", other_user, other_group, 0646, "", 0646, ""},
        {"exec", user, 0, 0775, "", 0755, ""},
        {"list", other_user, other_group, 0660, "u:nobody:r,g::rw,m::rw,o::---", 0660,
         "user::rw-\nuser:nobody:r--\ngroup::---\nmask::rw-\nother::---\n\n"},
        {"list-others", other_user, other_group, 0664, "u:nobody:rw,g::rwx,m::rwx,o::r-x", 0675,
         "user::rw-\nuser:nobody:rw-\ngroup::r-x\nmask::rwx\nother::r-x\n\n"},
        // Kept: the bits and the list as they were, whoever owns it now.
        {"kept", 0, group, 0664, "", 0664, ""},
        {"kept-list", 0, group, 0660, "u:daemon:r,g::rw,m::rw,o::---", 0660,
         "user::rw-\nuser:daemon:r--\ngroup::rw-\nmask::rw-\nother::---\n\n"},
    };
    for (const Case& c : cases) {
        const std::string name = std::string("gw/") + c.name;
        SCOPED_TRACE(name);
        write_file(name, "a\r\n");
        ASSERT_EQ(chown(name.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(name.c_str(), c.mode), 0);
        if (*c.list != '\0') {
            ASSERT_EQ(shell("setfacl -m " + std::string(c.list) + " " + name), 0);
        }
        mode_t mode = status_of(name).st_mode & 07777;
        std::string list = list_of(name);
        ASSERT_EQ(chdir("gw"), 0);
        RunResult r = run_linend_as(user, group, {"-d", c.name});
        ASSERT_EQ(chdir(dir.c_str()), 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(name), "a\n");
        struct stat st = status_of(name);
        std::string list_after = list_of(name);
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
        EXPECT_EQ(list_after, c.list_after);
        if (c.group != group) {
            unsigned others = list.empty() ? mode & 7 : entry_bits(list, "other::");
            EXPECT_EQ(owning_group_bits(st.st_mode, list_after) & ~others, 0u)
                << "the new group gains nothing over what others had";
        } else {
            EXPECT_EQ(st.st_mode & 07777, mode) << "a group kept keeps its bits";
            EXPECT_EQ(list_after, list);
        }
    }
}

TEST_F(FileAccess, InodeFlagsUsersSetAreCarriedOver)
{
    struct Case {
        const char* type;
        int megabytes;
        int flags;
    };
    bool tried = false;
    for (const Case& c : {Case{"ext4", 16, FS_NOATIME_FL | FS_NODUMP_FL},
                          Case{"btrfs", 160, FS_NOATIME_FL | FS_NODUMP_FL | FS_NOCOW_FL}}) {
        SCOPED_TRACE(c.type);
        if (!mount_image(c.type, c.megabytes, c.type)) {
            std::printf("skipped %s: %s\n", c.type, why.c_str());
            continue;
        }
        tried = true;
        // From a current directory on that file system, then from another.
        for (const std::string& cwd : {std::string(c.type), std::string(".")}) {
            SCOPED_TRACE(cwd);
            const std::string path = dir + "/" + c.type + "/f" + (cwd == "." ? "2" : "1") + ".txt";
            write_file(path, "");       // no copy-on-write takes only on an empty file
            ASSERT_TRUE(set_flags(path, c.flags)) << std::strerror(errno);
            write_file(path, "a\r\n");
            ASSERT_EQ(chdir(cwd.c_str()), 0);
            RunResult r = run_linend({"-d", path});
            ASSERT_EQ(chdir(dir.c_str()), 0);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(path), "a\n");
            EXPECT_EQ(flags_of(path) & c.flags, c.flags);
        }
        // Immutable and append-only files stay refused, and no temporary
        // file is left that has taken their flag.
        for (int refused : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
            const std::string path = std::string(c.type) + "/locked.txt";
            write_file(path, "a\r\n");
            ASSERT_TRUE(set_flags(path, refused));
            RunResult r = run_linend({"-d", path});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, path + ": Operation not permitted\n");
            int now = flags_of(path) & ~refused;
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &now), 0);
            close(fd);
            EXPECT_EQ(read_file(path), "a\r\n");
        }
        for (const std::string& name : names_in(c.type))
            EXPECT_EQ(name.find("$linend$"), std::string::npos) << "a temporary file is left: " << name;
        EXPECT_FALSE(exists(TEMP_FILE_NAME));
    }
    if (!tried)
        GTEST_SKIP() << "skipped: " << why;
}

// The extended flags and project ID of `path` (FS_IOC_FSGETXATTR); false
// where it has none.
bool fs_attributes_of(const std::string& path, fsxattr* attributes)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool got = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, attributes) == 0;
    if (fd >= 0)
        close(fd);
    return got;
}

// Adds the extended flags `xflags` to `path` and gives it the project ID
// `project`, as a user does with xfs_io (FS_IOC_FSSETXATTR).
bool set_fs_attributes(const std::string& path, unsigned xflags, unsigned project)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fsxattr attributes {};
    bool set = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
    attributes.fsx_xflags |= xflags;
    attributes.fsx_projid = project;
    set = set && ioctl(fd, FS_IOC_FSSETXATTR, &attributes) == 0;
    if (fd >= 0)
        close(fd);
    return set;
}

TEST_F(FileAccess, ProjectIdAndExtendedFlagsUsersSetAreCarriedOver)
{
    struct Case {
        const char* where;      // the mount, named after its file system
        const char* flag;       // what the user set, as the test names it
        unsigned xflags;
        unsigned project;
    };
    const Case cases[] = {
        {"xfs", "project ID 42", 0, 42},
        {"xfs", "no-dump", FS_XFLAG_NODUMP, 0},
        {"xfs", "no-atime", FS_XFLAG_NOATIME, 0},
        {"xfs", "sync", FS_XFLAG_SYNC, 0},
        {"xfs", "no-defrag", FS_XFLAG_NODEFRAG, 0},
        {"xfs", "no-dump, no-defrag and project ID 7", FS_XFLAG_NODUMP | FS_XFLAG_NODEFRAG, 7},
        {"ext4", "no-dump", FS_XFLAG_NODUMP, 0},
        {"ext4", "no-atime", FS_XFLAG_NOATIME, 0},
        {"ext4-project", "project ID 42", 0, 42},
    };
    struct Mount {
        const char* where;
        const char* type;
        int megabytes;
        const char* options;    // of its mkfs
        const char* needs;
    };
    const Mount wanted[] = {
        {"xfs", "xfs", 320, "", ""},
        {"ext4", "ext4", 16, "", ""},
        {"ext4-project", "ext4", 16, "-I 256 -O project,quota", " (project IDs on ext4 need the kernel's quota support)"},
    };
    std::map<std::string, bool> mounted;
    for (const Mount& m : wanted) {
        mounted[m.where] = mount_image(m.type, m.megabytes, m.where, m.options);
        if (!mounted[m.where])
            std::printf("skipped %s: %s%s\n", m.where, why.c_str(), m.needs);
    }
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.where) + ": " + c.flag);
        if (!mounted[c.where])
            continue;
        const std::string path = dir + "/" + c.where + "/f" + std::to_string(tried) + ".txt";
        write_file(path, "");
        if (!set_fs_attributes(path, c.xflags, c.project)) {
            std::printf("skipped %s, %s: %s\n", c.where, c.flag, std::strerror(errno));
            continue;
        }
        ++tried;
        write_file(path, "a\r\nb\r\n");
        RunResult r = run_linend({"-d", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path), "a\nb\n");
        fsxattr now {};
        ASSERT_TRUE(fs_attributes_of(path, &now)) << std::strerror(errno);
        EXPECT_EQ(now.fsx_xflags & c.xflags, c.xflags) << std::hex << "extended flags 0x" << now.fsx_xflags;
        EXPECT_EQ(now.fsx_projid, c.project);
    }
    if (tried == 0)
        GTEST_SKIP() << "skipped: " << why;
}

TEST_F(FileAccess, ANewFileIsMadePrivate)
{
    // Made under a umask that leaves the owner no reading, and in a
    // directory whose default list gives everyone everything.
    bool acl = have_setfacl();
    ASSERT_EQ(mkdir("d", 0777), 0);
    if (acl)
        ASSERT_EQ(shell("setfacl -d -m u:nobody:rwx,g::rwx,o::rwx d"), 0);
    else
        std::printf("inherited list not checked: setfacl (package acl) is not installed\n");
    for (const char* name : {"f", "d/f"}) {
        SCOPED_TRACE(name);
        mode_t previous = umask(0477);
        int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        umask(previous);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(file_make_private(fd).number, 0);
        EXPECT_EQ(status_of(name).st_mode & 07777, 0600u);
        EXPECT_EQ(attributes_of(name).count("system.posix_acl_access"), 0u);
        close(fd);
    }
}

} // namespace

namespace {

// Extended attributes: a user attribute and an access control list entry.
class ExtendedAttributes : public ScratchDir {
protected:
    std::string attribute(const std::string& path, const char* name)
    {
        char value[4096];
        ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
        return n < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(n));
    }
    // Converts `path` and checks that it keeps both; false if the file
    // system takes neither.
    void expect_kept(const std::string& path)
    {
        write_file(path, "a\nb\n");
        if (setxattr(path.c_str(), "user.linend", "kept", 4, 0) != 0)
            GTEST_SKIP() << "skipped: " << path << ": this file system stores no user attributes ("
                         << std::strerror(errno) << ")";
        bool acl = shell("command -v setfacl >/dev/null") == 0;
        if (acl)
            ASSERT_EQ(shell("setfacl -m u:nobody:r " + path), 0);
        else
            std::printf("ACL entry not checked: setfacl (package acl) is not installed\n");
        std::string access = attribute(path, "system.posix_acl_access");
        mode_t mode = status_of(path).st_mode & 07777;
        RunResult r = run_linend({"-u", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path), "a\r\nb\r\n");
        EXPECT_EQ(attribute(path, "user.linend"), "kept");
        if (acl) {
            EXPECT_NE(access, "<none>");
            EXPECT_EQ(attribute(path, "system.posix_acl_access"), access) << "the ACL is the same";
        }
        EXPECT_EQ(status_of(path).st_mode & 07777, mode);
    }
};

TEST_F(ExtendedAttributes, KeptOnThisFileSystem)
{
    expect_kept("f.txt");
}

TEST_F(ExtendedAttributes, KeptOnTmpfsFromAnotherFileSystem)
{
    TmpfsMount other(dir + "/tmpfs");
    SKIP_UNLESS_MOUNTED(other);
    expect_kept("tmpfs/f.txt");
}

} // namespace
