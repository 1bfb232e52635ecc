#include "scancache/ScanCache.h"

#include <stdlib.h>

namespace {

// Verdicts kept are written in batches of this many (and at the end).
const size_t kBatch = 4096;
const int64_t kRecentNs = 2000000000;  // 2 seconds

int64_t RecentNs() {
  // Test hook: a shorter window, so that tests of the key need not wait 2 s
  // after making their files.
  if (const char* ms = getenv("QV_TEST_CACHE_RECENT_MS")) return int64_t(atoll(ms)) * 1000000;
  return kRecentNs;
}

int64_t NanosecondsOf(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

const char kServedFromCache[] = "from the cache";

ScanCache::~ScanCache() { Finish(); }

void ScanCache::Open(const std::string& path, const SignatureSet& set, uint32_t keepDays,
                     std::chrono::system_clock::time_point began) {
  Finish();
  m_served = 0;
  {
    std::lock_guard<std::mutex> hold(m_warningLock);
    m_warning.clear();
  }
  if (path.empty()) return;
  m_path = path;
  m_recentNs = NanosecondsOf(began) - RecentNs();
  m_beganSeconds = int64_t(NanosecondsOf(began) / 1000000000);
  m_keepDays = keepDays;
  m_oldestKept = m_beganSeconds - int64_t(keepDays) * 86400;
  std::string reason;
  std::lock_guard<std::mutex> hold(m_storeLock);
  bool madeAnew = false;
  if (!m_store.Open(path, set, keepDays, m_beganSeconds, m_verdicts, madeAnew, reason)) {
    Warn("cannot use it: " + reason + "; scanning without it");
    m_verdicts.clear();
    return;
  }
  if (madeAnew) Warn("it was a cache of another layout version: made anew, every file is scanned");
  m_active = true;
  m_keeping = true;
}

ScanCache::Look ScanCache::Consult(FILE* file) const {
  Look look;
  if (!m_active) return look;
  std::string why;
  if (!KeyOfOpenFile(file, look.key, why)) return look;
  // Changed just before the scan began (or since): read, and not kept.
  if (look.key.modifiedNs >= m_recentNs || look.key.changedNs >= m_recentNs) return look;
  look.keepable = true;
  const auto found = m_verdicts.find(CachedFileId{look.key.fileSystem, look.key.device, look.key.inode});
  if (found == m_verdicts.end()) return look;
  const CachedVerdict& verdict = found->second;
  if (verdict.size != look.key.size || verdict.modifiedNs != look.key.modifiedNs ||
      verdict.changedNs != look.key.changedNs) {
    return look;
  }
  if (!verdict.currentSet && (m_keepDays == 0 || verdict.storedAt < m_oldestKept)) return look;
  look.served = true;
  m_served.fetch_add(1);
  return look;
}

void ScanCache::Remember(const Look& look, FILE* file) {
  if (!look.keepable || look.served) return;
  FileKey now;
  std::string why;
  // Changed while it was read: that read may not be the file as it is now.
  if (!KeyOfOpenFile(file, now, why) || now != look.key) return;
  std::unique_lock<std::mutex> hold(m_pendingLock);
  m_pending.push_back(look.key);
  if (m_pending.size() >= kBatch) Flush(hold);
}

void ScanCache::Flush(std::unique_lock<std::mutex>& pendingHeld) {
  std::vector<FileKey> batch;
  batch.swap(m_pending);
  pendingHeld.unlock();
  std::lock_guard<std::mutex> hold(m_storeLock);
  if (!m_keeping) return;
  std::string reason;
  if (!m_store.Put(batch, m_beganSeconds, reason)) {
    m_keeping = false;
    Warn("cannot keep this run's verdicts in it: " + reason + "; the scan goes on without keeping them");
  }
}

void ScanCache::Finish() {
  if (!m_active) return;
  {
    std::unique_lock<std::mutex> hold(m_pendingLock);
    Flush(hold);
  }
  std::lock_guard<std::mutex> hold(m_storeLock);
  // Once this run's verdicts are in, what it replaced under older
  // signatures is gone; what is left of them (files no longer there) goes
  // once keep days no longer serve it.
  std::string reason;
  if (m_keeping && !m_store.Prune(m_keepDays == 0 ? INT64_MAX : m_oldestKept, reason)) {
    Warn("cannot drop old verdicts from it: " + reason);
  }
  m_store.Close();
  m_keeping = false;
  m_active = false;
}

void ScanCache::Warn(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_warningLock);
  if (m_warning.empty()) m_warning = text;  // the first one only: one warning a run
}

std::string ScanCache::Warning() const {
  std::lock_guard<std::mutex> hold(m_warningLock);
  return m_warning;
}
