// Who may reach a file: the access a new file starts with, and the
// access, attributes and flags it takes over from the file it replaces.
//
// Every function that can fail returns its Error (see error.h): the error
// of the call that failed.
#pragma once

#include "file_ops.h"

// Makes a file just created private to the running user: its permission
// bits 0600 whatever the umask, and no access control list inherited from
// its directory. On Windows, a protected DACL that grants the user alone.
// Called right after creation, before any byte is written. Where the file
// system stores no permissions (FAT), the file keeps what that file system
// gives every file.
Error file_make_private(FileHandle handle);

// Carries over the inode flags users set on purpose from `from` to the
// new, still empty file `to`, where the file system and the process allow
// it. These are no-atime A, no-dump d, no-copy-on-write C, compression c
// and m, synchronous S and the like, never immutable or append-only. On
// Windows, compression. Also the file's project (XFS, ext4 with project
// quotas), whose quota it counts against. Also the allocation flags of
// XFS, where `directory` (the one both lie in) says its files may have
// them. Called right after creation: no-copy-on-write only takes on an
// empty file. A flag the file system does not store, or the process may
// not set, is passed over. The error where the file system fails
// otherwise, or where the project cannot be kept.
// On ext4 the first call for `directory` asks whether it has a project.
Error file_copy_flags(FileHandle from, FileHandle to, Directory& directory);

// Gives the finished file `to` (status `made`, as created) the owner,
// group, extended attributes, access control list and permission bits of
// `from` (status `status`). The owner and group come first, as far as this
// process may: a change of owner clears file capabilities and set-id bits.
// Then any access control list `to` inherited is removed, and `from`'s own
// is given, if it had one. That sets the permission bits with its mask as
// the file had it. Then the other attributes, and the set-id bits last.
// Set-user-ID is dropped only where the owner could not be kept,
// set-group-ID only where the group could not.
//
// Where the group could not be kept, the new group gets no more than
// `from` gave others. The group bits are narrowed to those of others. In a
// file with a list, the list's entry for the owning group is narrowed
// instead, and the mask and the named entries stay as they were. Where the
// owner could not be kept, the new owner is the running user, who could
// replace the file anyway, and the owner bits stay.
//
// Buffers are sized from what the calls report, with no fixed cap. The
// failing call's error where the file system of `to` stores extended
// attributes and one of `from`'s cannot be copied, other than a security.*
// attribute this process may not set. Where it stores none (FAT, some FUSE
// file systems), the file goes without them, with no error.
//
// On Windows: `from`'s named streams, then its security descriptor as it
// is, so that nothing `to` inherited from its directory stays. That holds
// the owner and group as far as this process may set them, the DACL whole,
// and the SACL only where this process may read and set it. Then the file
// attributes and the creation time.
Error file_copy_access(FileHandle from, FileHandle to, const FileStatus& status, const FileStatus& made);
