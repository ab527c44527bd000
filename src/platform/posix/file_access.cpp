// File access on POSIX systems: permission bits, owner and group, extended
// attributes (access control lists among them) and, on Linux, inode flags.
#include "platform/file_access.h"

#include "calls.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

namespace {

// Whether a failed fchmod says that the file system stores no permission
// bits: FAT refuses them, some FUSE file systems know no such call. The
// file then has what that file system gives every file. The file is this
// process's own, so a refusal is never one of rights.
bool stores_no_permissions(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

#ifdef __linux__
// The extended attribute that holds a file's access control list.
constexpr char ACL_ATTRIBUTE[] = "system.posix_acl_access";

// Whether an error of an extended attribute call says that the file system
// stores no attributes of this kind (ENOTSUP is EOPNOTSUPP here; FUSE
// reports a missing call as ENOSYS).
bool unsupported(int error)
{
    return error == EOPNOTSUPP || error == ENOSYS;
}

// Gives `fd` the permission bits `mode` (set-id and sticky bits aside) and
// removes any access control list it has, in one call. A list of just the
// three entries of the permission bits is kept as those bits, and replaces
// the file's own. `*set` says whether the bits are set. Where the file
// system stores no lists, they are not, and that is no failure.
Error set_bits_as_list(int fd, mode_t mode, bool* set)
{
    // Entries of a tag, permissions and an unused identifier, after the
    // version; all little-endian.
    const unsigned tags[] = {0x01, 0x04, 0x20};     // owner, group, others
    unsigned char list[4 + 3 * 8] = {2, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        unsigned char* entry = list + 4 + 8 * i;
        entry[0] = static_cast<unsigned char>(tags[i]);
        entry[2] = static_cast<unsigned char>(mode >> (6 - 3 * i) & 7);
        entry[4] = entry[5] = entry[6] = entry[7] = 0xFF;
    }
    Error error = error_of_call(fsetxattr(fd, ACL_ATTRIBUTE, list, sizeof list, 0));
    *set = error.ok();
    return unsupported(error.number) ? Error() : error;
}

using Block = std::vector<char>;

// Calls `read(data, size)` (flistxattr, fgetxattr) into `block`, grown to
// the size the call reports whenever the block is too small; the length
// read in `*length`.
template <typename Read>
Error read_sized(Block& block, Read read, std::size_t* length)
{
    for (;;) {
        ssize_t n = read(block.data(), block.size());
        if (n >= 0) {
            *length = static_cast<std::size_t>(n);
            return Error();
        }
        if (Error error = system_error(); error.number != ERANGE)
            return error;
        ssize_t needed = read(nullptr, 0);
        if (needed < 0)
            return system_error();
        // Grown meanwhile, it is asked again.
        if (static_cast<std::size_t>(needed) > block.size())
            block.resize(static_cast<std::size_t>(needed));
    }
}

// Narrows the owning group's entry of the access control list `list` (of
// `length` bytes) to what its entry for others gives. The mask stays as it
// was, and so do the named entries: they name the same users and groups as
// before. False where the list is not of the form this program knows.
bool narrow_group_entry(char* list, std::size_t length)
{
    // A version of 2, then entries of a tag, permissions and an
    // identifier; all little-endian.
    constexpr unsigned GROUP_ENTRY = 0x04;
    constexpr unsigned OTHER_ENTRY = 0x20;
    auto* bytes = reinterpret_cast<unsigned char*>(list);
    if (length < 4 || (length - 4) % 8 != 0 || bytes[0] != 2 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0)
        return false;
    unsigned char* group = nullptr;
    unsigned char* other = nullptr;
    for (std::size_t at = 4; at < length; at += 8) {
        unsigned tag = bytes[at] | static_cast<unsigned>(bytes[at + 1]) << 8;
        if (tag == GROUP_ENTRY)
            group = bytes + at;
        else if (tag == OTHER_ENTRY)
            other = bytes + at;
    }
    if (group == nullptr || other == nullptr)
        return false;
    group[2] = static_cast<unsigned char>(group[2] & other[2] & 7);
    group[3] = 0;
    return true;
}

// Gives `to` the attribute `name` of `from`. One that `from` no longer has
// is passed over. So is a security label or capability (security.*) this
// process may not set, and any attribute of a kind the file system of `to`
// does not store. `*set` says whether it was set. Where
// `narrowed` is given, the attribute is an access control list whose entry
// for the owning group is narrowed first (narrow_group_entry); `*narrowed`
// says whether it could be.
Error copy_attribute(int from, int to, const char* name, Block& value, bool* set, bool* narrowed = nullptr)
{
    *set = false;
    std::size_t size = 0;
    if (Error error = read_sized(value, [from, name](char* data, std::size_t size) {
            return fgetxattr(from, name, data, size);
        }, &size); error.failed())
        return error.number == ENODATA ? Error() : error;
    if (narrowed != nullptr)
        *narrowed = narrow_group_entry(value.data(), size);
    Error error = error_of_call(fsetxattr(to, name, value.data(), size, 0));
    *set = error.ok();
    bool security = std::strncmp(name, "security.", 9) == 0;
    int e = error.number;
    return (security && (e == EPERM || e == EACCES)) || unsupported(e) ? Error() : error;
}
#endif

// Whether this process may give a file to any owner: root, or a process
// with the capability to. Only for one that may not is a refused change of
// owner the rule that leaves the file the runner's.
bool may_give_files_away()
{
    static const bool may = [] {
        if (geteuid() == 0)
            return true;
#if defined(__linux__) && defined(SYS_capget)
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) == 0)
            return (data[0].effective & (1u << CAP_CHOWN)) != 0;
#endif
        return false;
    }();
    return may;
}

// What keep_owner could keep, and the permission bits to give the file.
struct Kept {
    Error error;        // of a change that failed
    bool group = false;
    mode_t mode = 0;
};

// Gives `fd` (status `made`) the owner and group of `status` as far as
// this process may, and returns the permission bits to give it then. They
// are `status`'s, without set-user-ID where the owner could not be kept.
// Where the group could not, they are without set-group-ID, and the group
// bits are narrowed to what `status` gave others. So the new group, the
// running user's, gets nothing its members did not have before. The owner
// that could not be kept is the running user, who may replace the file
// anyway: the owner bits stay as they are. Only a refusal of rights
// (EPERM) to a process that may not give files away is such a rule. Any
// other failure, and any failure of one that may, fails the whole.
Kept keep_owner(int fd, const FileStatus& status, const FileStatus& made)
{
    auto uid = static_cast<uid_t>(status.owner);
    auto gid = static_cast<gid_t>(status.group);
    bool owner_kept = status.owner == made.owner;
    bool group_kept = status.group == made.group;
    // Whether the change failed for a refusal of rights, which is the
    // rule; else its error.
    auto change = [](int result, bool* changed) {
        Error error = error_of_call(result);
        *changed = error.ok();
        return error.number == EPERM && !may_give_files_away() ? Error() : error;
    };
    Kept kept;
    if (!owner_kept) {
        kept.error = change(fchown(fd, uid, gid), &owner_kept);
        group_kept = group_kept || owner_kept;
    }
    if (kept.error.ok() && !group_kept) {
        // Not the owner's to give; the group may be ours to keep.
        kept.error = change(fchown(fd, static_cast<uid_t>(-1), gid), &group_kept);
    }
    mode_t mode = status.permissions;
    if (!owner_kept)
        mode &= ~static_cast<mode_t>(S_ISUID);
    if (!group_kept)
        mode &= ~(static_cast<mode_t>(S_ISGID) | (S_IRWXG & ~((mode & S_IRWXO) << 3)));
    kept.group = group_kept;
    kept.mode = mode;
    return kept;
}

} // namespace

namespace {

Error set_mode(int fd, mode_t mode)
{
    Error error = error_of_call(fchmod(fd, mode));
    return stores_no_permissions(error.number) ? Error() : error;
}

} // namespace

Error file_make_private(FileHandle handle)
{
    int fd = fd_of(handle);
    bool set = false;
#ifdef __linux__
    // No list inherited from a directory's default list stays; a new file
    // has no other attribute that gives access.
    if (Error error = set_bits_as_list(fd, PRIVATE_MODE, &set); error.failed())
        return error;
#endif
    return set ? Error() : set_mode(fd, PRIVATE_MODE);
}

#ifdef __linux__
namespace {

// Whether a refused flag is one this file system does not store, or one
// this process may not set: the file is then as made without it. Any
// other failure is one of the file system itself.
bool flag_refused(const Error& error)
{
    int e = error.number;
    return e == EOPNOTSUPP || e == ENOTTY || e == EINVAL || e == ENOSYS || e == EPERM || e == EACCES;
}

// An ioctl's error, none where flag_refused.
Error unless_refused(int result)
{
    Error error = error_of_call(result);
    return flag_refused(error) ? Error() : error;
}

// The extended attributes of the file system's own (FS_IOC_FSGETXATTR):
// the project (XFS, ext4 with project quotas), whose quota the file counts
// against, and the allocation flags of XFS with their sizes.
// The flags of the user's choosing among them; `all`: also those that the
// inode flags show elsewhere, where these are all the file's flags.
Error copy_project(int from, int to, bool all)
{
    static constexpr unsigned EXTENDED_XFLAGS = FS_XFLAG_REALTIME | FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE
        | FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM;
    static constexpr unsigned COMMON_XFLAGS = FS_XFLAG_SYNC | FS_XFLAG_NOATIME | FS_XFLAG_NODUMP | FS_XFLAG_DAX;
    const unsigned KEPT_XFLAGS = EXTENDED_XFLAGS | (all ? COMMON_XFLAGS : 0);
    struct fsxattr theirs {};
    if (ioctl(from, FS_IOC_FSGETXATTR, &theirs) != 0)
        return unless_refused(-1);
    unsigned kept = theirs.fsx_xflags & KEPT_XFLAGS;
    if (theirs.fsx_projid == 0 && kept == 0)
        return Error();
    struct fsxattr made {};
    if (ioctl(to, FS_IOC_FSGETXATTR, &made) != 0)
        return unless_refused(-1);
    if (made.fsx_projid == theirs.fsx_projid && (made.fsx_xflags & kept) == kept)
        return Error();
    made.fsx_projid = theirs.fsx_projid;
    made.fsx_xflags |= kept;
    if ((kept & FS_XFLAG_EXTSIZE) != 0)
        made.fsx_extsize = theirs.fsx_extsize;
    if ((kept & FS_XFLAG_COWEXTSIZE) != 0)
        made.fsx_cowextsize = theirs.fsx_cowextsize;
    Error error = error_of_call(ioctl(to, FS_IOC_FSSETXATTR, &made));
    if (!flag_refused(error))
        return error;
    // A flag refused: the project alone, which must be kept.
    struct fsxattr project {};
    if (theirs.fsx_projid == 0)
        return Error();
    if (ioctl(to, FS_IOC_FSGETXATTR, &project) != 0)
        return system_error();
    project.fsx_projid = theirs.fsx_projid;
    return error_of_call(ioctl(to, FS_IOC_FSSETXATTR, &project));
}

} // namespace
#endif

Error file_copy_flags(FileHandle from, FileHandle to, Directory& directory)
{
#ifdef __linux__
    if (directory.facts.projects_unasked) {
        // A directory of a project, or one whose files inherit one; where
        // it cannot be asked, every file is.
        struct fsxattr attributes {};
        directory.facts.has_projects = ioctl(fd_of(directory.handle), FS_IOC_FSGETXATTR, &attributes) != 0
            ? errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL
            : attributes.fsx_projid != 0 || (attributes.fsx_xflags & FS_XFLAG_PROJINHERIT) != 0;
        directory.facts.projects_unasked = false;
    }
    if (directory.facts.extended_flags)
        return copy_project(fd_of(from), fd_of(to), true);
    // Flags of the user's choosing that a regular file can take. Left out:
    // immutable and append-only, flags the file system sets itself
    // (extents, inline data, encryption, verity), flags of directories.
    static constexpr int KEPT_FLAGS[] = {
        FS_NOATIME_FL, FS_NODUMP_FL, FS_NOCOW_FL, FS_COMPR_FL, FS_NOCOMP_FL, FS_SYNC_FL,
        FS_SECRM_FL, FS_UNRM_FL, FS_NOTAIL_FL, FS_JOURNAL_DATA_FL, FS_DAX_FL,
    };
    int flags = 0;
    int kept = 0;
    if (ioctl(fd_of(from), FS_IOC_GETFLAGS, &flags) == 0) {
        for (int flag : KEPT_FLAGS)
            kept |= flags & flag;
    } else if (Error error = unless_refused(-1); error.failed()) {
        return error;
    }
    int current = 0;
    if (kept != 0 && ioctl(fd_of(to), FS_IOC_GETFLAGS, &current) == 0 && (current | kept) != current) {
        int wanted = current | kept;
        // A flag that this file system or this process may not set
        // refuses them all: then each on its own.
        if (Error error = error_of_call(ioctl(fd_of(to), FS_IOC_SETFLAGS, &wanted)); error.failed()) {
            if (!flag_refused(error))
                return error;
            for (int flag : KEPT_FLAGS) {
                wanted = current | flag;
                if ((kept & flag) == 0)
                    continue;
                if (ioctl(fd_of(to), FS_IOC_SETFLAGS, &wanted) == 0)
                    current = wanted;
                else if (Error one = unless_refused(-1); one.failed())
                    return one;
            }
        }
    }
    return directory.facts.has_projects ? copy_project(fd_of(from), fd_of(to), false) : Error();
#else
    (void)from;     // no such flags here
    (void)to;
    (void)directory;
    return Error();
#endif
}

Error file_copy_access(FileHandle from, FileHandle to, const FileStatus& status, const FileStatus& made)
{
    return unless_out_of_memory([&] {
        int source = fd_of(from);
        int fd = fd_of(to);
        // The owner and group first, while the file is still private: the
        // access given next is then never given to the running user's group
        // in place of the file's. The owner also before the other
        // attributes: a change of owner clears file capabilities
        // (security.capability), and the set-id bits.
        Kept kept = keep_owner(fd, status, made);
        if (kept.error.failed())
            return kept.error;
        mode_t mode = kept.mode;
        // Whether the permission bits, all but the set-id and sticky bits,
        // are set already.
        bool bits = false;
#ifdef __linux__
        Block names(1024);
        Block value(4096);
        std::size_t length = 0;
        if (Error error = read_sized(names, [source](char* data, std::size_t size) {
                return flistxattr(source, data, size);
            }, &length); error.failed() && !unsupported(error.number))
            return error;
        const char* end = names.data() + length;
        bool has_acl = false;
        for (const char* name = names.data(); name < end; name += std::strlen(name) + 1)
            has_acl = has_acl || std::strcmp(name, ACL_ATTRIBUTE) == 0;
        // The list goes before the other attributes, in place of any
        // inherited: a large inherited list could leave no room for them.
        // The file's own list sets the permission bits as the file has
        // them, its mask (the group bits) among them. Without one, the bits
        // alone replace any list. Where the group could not be kept, the
        // list's entry for the owning group is narrowed in place of the
        // group bits, and the mask stays. Where that entry cannot be
        // narrowed, the mask is narrowed with the bits below. That takes
        // from the named entries, but gives nobody more than before.
        bool list = false;
        bool narrowed = false;
        if (has_acl) {
            Error error = copy_attribute(source, fd, ACL_ATTRIBUTE, value, &list, kept.group ? nullptr : &narrowed);
            if (error.failed())
                return error;
        }
        if (list && narrowed)
            mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | (static_cast<mode_t>(status.permissions) & S_IRWXG);
        bits = list && (kept.group || narrowed);
        if (!list) {
            if (Error error = set_bits_as_list(fd, mode, &bits); error.failed())
                return error;
        }
        bool set = false;
        for (const char* name = names.data(); name < end; name += std::strlen(name) + 1) {
            if (std::strcmp(name, ACL_ATTRIBUTE) == 0)
                continue;
            if (Error error = copy_attribute(source, fd, name, value, &set); error.failed())
                return error;
        }
#else
        (void)source;
#endif
        // The set-id and sticky bits last, after the owner.
        if (bits && (mode & ~static_cast<mode_t>(S_IRWXU | S_IRWXG | S_IRWXO)) == 0)
            return Error();
        return set_mode(fd, mode);
    });
}
