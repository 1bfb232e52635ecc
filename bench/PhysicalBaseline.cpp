/*
 * Makes plain system calls for the benchmarks to be measured against: truncating a file and
 * writing to it, reading the clock, and walking a folder tree while reading its files.
 * RawAppendFile owns one descriptor, with -1 meaning closed, so Open must succeed before Write.
 * ReadFloor clears the result, then recurses with one path and one read buffer shared by all
 * levels.
 */
#include "bench/PhysicalBaseline.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

BenchDir::BenchDir(const char*) {}

RawAppendFile::~RawAppendFile() { Close(); }

// Closes a file still open from an earlier Open, so the object can be reused without leaking its
// descriptor.
bool RawAppendFile::Open(const std::string& path, bool writeThrough) {
  Close();
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (writeThrough) flags |= O_DSYNC;
  m_fd = open(path.c_str(), flags, 0644);
  return m_fd >= 0;
}

// A short write counts as failure, and the rest is not retried.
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

namespace {

void ReadFloorFolder(char* path, size_t length, unsigned char* buffer, const char* pattern,
                     size_t patternSize, ReadFloorResult& result) {
  DIR* dir = opendir(path);
  if (!dir) return;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    size_t nameLength = strlen(name);
    // Counts the slash and the NUL: with a 4000-byte folder path a 94-byte name just fits, and a
    // longer one is skipped.
    if (length + 1 + nameLength + 1 > 4096) continue;
    path[length] = '/';
    memcpy(path + length + 1, name, nameLength + 1);
    if (entry->d_type == DT_DIR) {
      ReadFloorFolder(path, length + 1 + nameLength, buffer, pattern, patternSize, result);
    } else if (entry->d_type == DT_REG) {
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        unsigned long long size = 0;
        size_t head = 0;
        ssize_t got;
        while ((got = read(fd, buffer, 64 * 1024)) > 0) {
          // Only the first block lands here with size still 0, so head tells how many leading
          // bytes the pattern may be compared with.
          if (size == 0) head = static_cast<size_t>(got);
          size += static_cast<unsigned long long>(got);
        }
        close(fd);
        ++result.files;
        result.bytes += size;
        if (pattern && size <= 128 && head >= patternSize && memcmp(buffer, pattern, patternSize) == 0)
          ++result.matches;
      }
    }
    // Cuts the path back to this folder before the next entry is appended.
    path[length] = 0;
  }
  closedir(dir);
}

}  // namespace

void ReadFloor(const char* root, const char* pattern, size_t patternSize, ReadFloorResult& result) {
  result = ReadFloorResult();
  static thread_local unsigned char buffer[64 * 1024];
  char path[4096];
  size_t length = strlen(root);
  if (length >= sizeof path) return;
  memcpy(path, root, length + 1);
  ReadFloorFolder(path, length, buffer, pattern, patternSize, result);
}
