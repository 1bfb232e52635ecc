// The physical floor under the Win32 layer: raw appends to a file, with and
// without write-through, straight on the system calls. The benchmarks measure
// the project's code against these.
#pragma once

#include <stddef.h>
#include <time.h>

#include <string>

#include "tests/support/TempDir.h"

// A folder for one benchmark program's files, removed at exit.
class BenchDir {
 public:
  explicit BenchDir(const char* what);
  std::string File(const char* name) const { return m_dir.File(name); }
  const std::string& Path() const { return m_dir.Path(); }

 private:
  TempDir m_dir;
};

// A new file written from its start, each Write one write system call at the
// end of what is already there, so every write extends the file as an append
// does (without O_APPEND, which is no cheaper).
class RawAppendFile {
 public:
  RawAppendFile() = default;
  ~RawAppendFile();
  RawAppendFile(const RawAppendFile&) = delete;
  RawAppendFile& operator=(const RawAppendFile&) = delete;

  // Creates or truncates `path`; `writeThrough` makes every write reach the
  // device before it returns (O_DSYNC), as FILE_FLAG_WRITE_THROUGH does.
  bool Open(const std::string& path, bool writeThrough);
  bool Write(const void* data, size_t size);
  void Close();

 private:
  int m_fd = -1;
};

// The local time now and its milliseconds, read the cheapest way: one clock
// read and the re-entrant conversion, which loads the time zone only once.
void LocalTimeNow(struct tm* local, unsigned* milliseconds);

// What the read floor found.
struct ReadFloorResult {
  long files = 0;
  unsigned long long bytes = 0;
  long matches = 0;  // files of at most 128 bytes that begin with the pattern
};

// The floor under a whole scan: walks the folder tree (readdir, the entry
// types it gives, no stat), and opens, reads to the end in 64 KiB blocks and
// closes every regular file, counting files and bytes and the small files that
// begin with `pattern` (none when it is null).
void ReadFloor(const char* root, const char* pattern, size_t patternSize, ReadFloorResult& result);
