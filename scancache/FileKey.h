// What says that a file is still the one a clean verdict was given for: the
// file system, the file's number on it, its size and its modification and
// change times to the nanosecond, all taken from the very descriptor the scan
// opened (never from the name, which may name another file by then).
//
// The change time moves on every write, chmod, chown, link, rename and on a
// modification time put back by hand (touch -d), and no unprivileged call can
// set it: that is why it is part of the key. Where the file system's change
// time cannot be trusted, no key is made (see KeyOfOpenFile).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

struct FileKey {
  uint64_t fileSystem = 0;  // the file system's id (statfs f_fsid)
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since 1970 (UTC)
  int64_t changedNs = 0;

  bool operator==(const FileKey& other) const {
    return fileSystem == other.fileSystem && device == other.device && inode == other.inode &&
           size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
  }
  bool operator!=(const FileKey& other) const { return !(*this == other); }
};

// The key of the open regular file `file`. False when there is none to be
// had: the system call failed, or the file lies on a file system whose change
// times are not kept by this machine's kernel (a network or a user-space file
// system); `why` then names it ("on a NFS file system").
bool KeyOfOpenFile(FILE* file, FileKey& key, std::string& why);
