#include "bench/PhysicalBaseline.h"

#include <fcntl.h>
#include <unistd.h>

BenchDir::BenchDir(const char*) {}

RawAppendFile::~RawAppendFile() { Close(); }

bool RawAppendFile::Open(const std::string& path, bool writeThrough) {
  Close();
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (writeThrough) flags |= O_DSYNC;
  m_fd = open(path.c_str(), flags, 0644);
  return m_fd >= 0;
}

bool RawAppendFile::Write(const void* data, size_t size) {
  return write(m_fd, data, size) == static_cast<ssize_t>(size);
}

void RawAppendFile::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

void LocalTimeNow(struct tm* local, unsigned* milliseconds) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  localtime_r(&now.tv_sec, local);
  *milliseconds = static_cast<unsigned>(now.tv_nsec / 1000000);
}
