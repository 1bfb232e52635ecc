// A build without SQLite (the Windows build): there is no cache.
#include "scancache/CacheStore.h"

CacheStore::CacheStore() = default;
CacheStore::~CacheStore() = default;

bool CacheStore::Available() { return false; }

// ScanCache::Open turns this false and its reason into the run's one warning and stays inactive,
// so its Consult serves nothing and its Finish returns before it would call Put, Prune or Close.
bool CacheStore::Open(const std::string&, const SignatureSet&, uint32_t, int64_t, CachedVerdicts&, bool&,
                      std::string& reason) {
  reason = "this build has no cache";
  return false;
}

bool CacheStore::Put(const std::vector<FileKey>&, int64_t, std::string& reason) {
  reason = "this build has no cache";
  return false;
}

bool CacheStore::Prune(int64_t, std::string& reason) {
  reason = "this build has no cache";
  return false;
}

void CacheStore::Close() {}
