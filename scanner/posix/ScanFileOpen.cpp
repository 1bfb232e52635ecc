#include "scanner/ScanFileOpen.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* OpenFileForScan(const std::filesystem::path& path) {
  // Without waiting: what the walk saw as a file may have been replaced by a
  // FIFO since, whose open would wait for a writer for ever.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    close(fd);
    errno = err;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  setvbuf(file, nullptr, _IONBF, 0);
  return file;
}
