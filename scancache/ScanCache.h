// What a scan asks of the cache of clean verdicts (--cache FILE): after it
// has opened a file and before the engine reads it, whether a clean verdict
// of the same file, unchanged since, may be served (Consult); after a clean
// verdict, to keep it (Remember). Safe to call from every scan thread at once.
//
// A verdict is served only when the file's key (FileKey.h) is the stored one
// and it was given under this run's signature set, or, with keep days, under
// other signatures and the same options within that many days. A file
// modified or changed within the 2 seconds before the scan began (or since)
// is neither served nor kept: its times may not yet tell a later change
// apart. Nothing but clean verdicts is ever kept.
//
// Whatever goes wrong with the cache file (damaged, locked too long, of
// another kind, a full disk) gives one warning (Warning) and the scan goes on
// as if there were no cache, or without keeping more.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "scancache/CacheStore.h"
#include "scancache/FileKey.h"
#include "scancache/SignatureSet.h"

// The reason a clean verdict served from the cache carries in its event.
extern const char kServedFromCache[];

class ScanCache {
 public:
  // What Consult found for one file.
  struct Look {
    bool served = false;    // a clean verdict may be served: the file need not be read
    bool keepable = false;  // a clean verdict of this read may be kept
    FileKey key;
  };

  ScanCache() = default;
  ~ScanCache();
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  // Opens `path` for a scan that began at `began`, forgetting the last
  // scan's. Without success (or with no path) the cache is not used, and
  // Warning says why.
  void Open(const std::string& path, const SignatureSet& set, uint32_t keepDays,
            std::chrono::system_clock::time_point began);
  bool Active() const { return m_active; }

  Look Consult(FILE* file) const;
  // Keeps the clean verdict of a file read after Consult gave `look`, when
  // the open file is still as it was then.
  void Remember(const Look& look, FILE* file);
  // Writes what is still to be kept and closes the file.
  void Finish();

  // Files served from the cache so far.
  uint64_t Served() const { return m_served.load(); }
  // The one warning of the cache ("" when none): why it is not used, or why
  // it stopped keeping verdicts.
  std::string Warning() const;

 private:
  void Flush(std::unique_lock<std::mutex>& pendingHeld);
  void Warn(const std::string& text);

  std::string m_path;
  bool m_active = false;
  int64_t m_recentNs = 0;  // keys modified or changed at or after this are too recent
  uint32_t m_keepDays = 0;
  int64_t m_oldestKept = 0;  // seconds: a verdict of another set stored before this is not served
  int64_t m_beganSeconds = 0;
  CachedVerdicts m_verdicts;  // read at Open, then only read
  mutable std::atomic<uint64_t> m_served{0};

  std::mutex m_storeLock;  // the store, one writer at a time
  CacheStore m_store;
  bool m_keeping = false;

  std::mutex m_pendingLock;
  std::vector<FileKey> m_pending;

  mutable std::mutex m_warningLock;
  std::string m_warning;
};
