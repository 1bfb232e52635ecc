#include "scancache/FileKey.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace {

// File systems whose times and file numbers come from somewhere this kernel
// does not control: a server (NFS, SMB, AFS, Ceph, Lustre, GPFS, ...), which
// other clients change behind the attribute cache and whose clock may differ,
// or a program in user space (FUSE: sshfs, ntfs-3g, virtiofs, ...), which may
// report any times it likes. A file there is always read.
struct UntrustedFileSystem {
  unsigned long magic;
  const char* name;
};
const UntrustedFileSystem kUntrusted[] = {
    {0x6969ul, "NFS"},
    {0x517Bul, "SMB"},
    {0xFE534D42ul, "SMB2"},
    {0xFF534D42ul, "CIFS"},
    {0x564Cul, "NCP"},
    {0x65735546ul, "FUSE"},
    {0x6A656A63ul, "virtiofs"},
    {0x01021997ul, "9p"},
    {0x5346414Ful, "AFS"},
    {0x6B414653ul, "kAFS"},
    {0x00C36400ul, "Ceph"},
    {0x73757245ul, "Coda"},
    {0x0BD00BD0ul, "Lustre"},
    {0x47504653ul, "GPFS"},
    {0x786F4256ul, "vboxsf"},
    {0x19830326ul, "FhGFS/BeeGFS"},
    {0x013111A8ul, "IBRIX"},
    {0x61636673ul, "ACFS"},
};

int64_t Nanoseconds(const struct timespec& time) {
  return int64_t(time.tv_sec) * 1000000000 + int64_t(time.tv_nsec);
}

}  // namespace

bool KeyOfOpenFile(FILE* file, FileKey& key, std::string& why) {
  const int fd = fileno(file);
  struct stat info;
  struct statfs system;
  if (fd < 0 || fstat(fd, &info) != 0 || fstatfs(fd, &system) != 0) {
    why = std::string("cannot examine it: ") + strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return false;
  }
  for (const UntrustedFileSystem& row : kUntrusted) {
    if ((unsigned long)(system.f_type) == row.magic) {
      why = std::string("on a ") + row.name + " file system, whose change times are not this machine's";
      return false;
    }
  }
  uint32_t fsid[2];
  static_assert(sizeof system.f_fsid == sizeof fsid, "f_fsid is two 32-bit words");
  memcpy(fsid, &system.f_fsid, sizeof fsid);
  key.fileSystem = (uint64_t(fsid[0]) << 32) | fsid[1];
  key.device = uint64_t(info.st_dev);
  key.inode = uint64_t(info.st_ino);
  key.size = uint64_t(info.st_size);
  key.modifiedNs = Nanoseconds(info.st_mtim);
  key.changedNs = Nanoseconds(info.st_ctim);
  return true;
}
