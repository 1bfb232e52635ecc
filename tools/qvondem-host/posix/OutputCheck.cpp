/*
 * Tests whether a path can be written by opening and closing it, without truncating what is there.
 */
#include "tools/qvondem-host/OutputCheck.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

bool CheckOutputFile(const std::string& path, std::string& reason) {
  // O_NONBLOCK: a pipe without a reader fails at once instead of waiting.
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // O_EXCL proves that this call created the file, so the unlink below cannot remove an older one.
  int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    close(fd);
    unlink(path.c_str());
    return true;
  }
  if (errno == EEXIST) fd = open(path.c_str(), flags | O_APPEND);
  if (fd < 0) {
    reason = errno == ENXIO ? "a pipe without a reader" : strerror(errno);
    return false;
  }
  close(fd);
  return true;
}
