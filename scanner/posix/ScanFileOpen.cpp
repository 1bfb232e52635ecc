#include "scanner/ScanFileOpen.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

const char kChangedWhileScanned[] = "changed while it was scanned";
const char kSystemStateNotRead[] = "a file of the system's live state without a size: not read";

namespace {

// The file systems of the kernel's own state: procfs and sysfs.
bool IsSystemState(int fd) {
  const long kProcFs = 0x9fa0;
  const long kSysFs = 0x62656572;
  struct statfs fsInfo;
  if (fstatfs(fd, &fsInfo) != 0) return false;
  return long(fsInfo.f_type) == kProcFs || long(fsInfo.f_type) == kSysFs;
}

}  // namespace

FILE* OpenFileForScan(const HeldFolder& folder, const std::filesystem::path& name,
                      const FileIdentity& listed, OpenRefusal& refusal, bool throughLink) {
  refusal = OpenRefusal::None;
  const int fd = openat(folder.Descriptor(), name.c_str(),
                        O_RDONLY | (throughLink ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW meeting a link: the entry listed as a file is a link now.
    if (errno == ELOOP) {
      refusal = OpenRefusal::Changed;
      errno = ESTALE;
    }
    return nullptr;
  }
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refusal = OpenRefusal::NotRegular;
    err = EINVAL;
  } else if (listed.known && (uint64_t(st.st_dev) == listed.volume || throughLink) &&
             (uint64_t(st.st_ino) != listed.file || uint64_t(st.st_dev) != listed.volume)) {
    // Another file under the listed name. (A file mounted over the name shows
    // another device and is taken as it is: only root mounts. A link's end
    // is the one the walk saw, device and all.)
    refusal = OpenRefusal::Changed;
    err = ESTALE;
  }
  if (err == 0 && st.st_size == 0 && IsSystemState(fd)) {
    refusal = OpenRefusal::SystemState;
    err = EINVAL;
  }
  if (err != 0) {
    close(fd);
    errno = err;
    return nullptr;
  }
  // Reads block again. Of the flags the open set, F_SETFL changes only
  // O_NONBLOCK: setting none clears it, in one call instead of two.
  fcntl(fd, F_SETFL, 0);
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

FILE* StandardInputForScan() { return stdin; }
