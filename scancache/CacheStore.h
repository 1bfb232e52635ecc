// The cache file: an SQLite database (WAL, so that several runs read and
// write it at once) of clean verdicts, one row per file, with the signature
// set each was given under.
//
// Every row carries a check value over its fields: a row whose check does not
// hold (a damaged page that still parses) is never served. A file that is not
// such a cache (another database, garbage, a truncated file) is left as it is
// and the scan goes on without it; a cache of another layout version is made
// anew in place.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "scancache/FileKey.h"
#include "scancache/SignatureSet.h"

struct sqlite3;

// What a row says of one file.
struct CachedVerdict {
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  int64_t storedAt = 0;      // seconds since 1970 (UTC)
  bool currentSet = false;   // given under this run's signature set
};

struct CachedFileId {
  uint64_t fileSystem, device, inode;
  bool operator==(const CachedFileId& o) const {
    return fileSystem == o.fileSystem && device == o.device && inode == o.inode;
  }
};

struct CachedFileIdHash {
  size_t operator()(const CachedFileId& id) const {
    uint64_t h = id.inode * 0x9E3779B97F4A7C15ull;
    h ^= id.device + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= id.fileSystem + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
    return size_t(h);
  }
};

using CachedVerdicts = std::unordered_map<CachedFileId, CachedVerdict, CachedFileIdHash>;

class CacheStore {
 public:
  CacheStore();
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // False when this build has no cache.
  static bool Available();

  // Opens (or makes) the cache at `path` and reads the verdicts this run may
  // serve: those of `set`, and with `keepDays` > 0 those of other signatures
  // under the same options stored at most that many days before `now`
  // (seconds since 1970). False with one line in `reason` (the cache is then
  // not used).
  // `madeAnew` says that a cache of another layout version was replaced.
  bool Open(const std::string& path, const SignatureSet& set, uint32_t keepDays, int64_t now,
            CachedVerdicts& verdicts, bool& madeAnew, std::string& reason);

  // Stores clean verdicts of this run's set, replacing what the rows of the
  // same files held. False with the reason (a full disk, a lock held too long).
  bool Put(const std::vector<FileKey>& keys, int64_t now, std::string& reason);

  // Drops the verdicts no run under these options will serve again: those
  // given under other signatures before `oldest` (seconds since 1970), and
  // the sets left without verdicts. Verdicts under other options are left to
  // the runs that use them. False with the reason.
  bool Prune(int64_t oldest, std::string& reason);

  void Close();

 private:
  bool OpenOnce(const std::string& path, const SignatureSet& set, uint32_t keepDays, int64_t now,
                CachedVerdicts& verdicts, bool& madeAnew, std::string& reason);
  bool Prepare(bool& madeAnew, std::string& reason);

  sqlite3* m_db = nullptr;
  int64_t m_setId = 0;
  std::string m_options;  // this run's options text
};
