#include "scancache/CacheStore.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "scancache/CacheFiles.h"

namespace {

// "QVC1": what marks the file as this tool's cache, and the layout of its tables.
const int kApplicationId = 0x31435651;
const int kLayoutVersion = 1;
// How long a run waits for another run's write before it goes on without the cache.
const int kDefaultBusyMs = 5000;

int BusyMs() {
  // Test hook: a shorter wait, so that a test of a held lock is quick.
  if (const char* ms = getenv("QV_TEST_CACHE_BUSY_MS")) return atoi(ms);
  return kDefaultBusyMs;
}

const char kSchema[] =
    "CREATE TABLE sets(id INTEGER PRIMARY KEY, options TEXT NOT NULL, signatures TEXT NOT NULL,"
    " UNIQUE(options, signatures));"
    "CREATE TABLE files(fsid INTEGER NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime INTEGER NOT NULL, ctime INTEGER NOT NULL, set_id INTEGER NOT NULL,"
    " stored INTEGER NOT NULL, checkvalue INTEGER NOT NULL, PRIMARY KEY(fsid, device, inode)) WITHOUT ROWID;";

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

// The check value of a row: any change to one of its fields changes it.
int64_t CheckValue(const FileKey& key, int64_t setId, int64_t stored) {
  uint64_t h = 0x5156433143484B31ull;
  for (uint64_t v : {key.fileSystem, key.device, key.inode, key.size, uint64_t(key.modifiedNs),
                     uint64_t(key.changedNs), uint64_t(setId), uint64_t(stored)}) {
    h = Mix(h, v);
  }
  return int64_t(h);
}

// A statement, finalised when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { m_result = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr); }
  ~Statement() { sqlite3_finalize(m_statement); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return m_result == SQLITE_OK; }
  int Step() { return sqlite3_step(m_statement); }
  void Reset() {
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
  }
  void Bind(int index, int64_t value) { sqlite3_bind_int64(m_statement, index, value); }
  void Bind(int index, const std::string& text) {
    sqlite3_bind_text(m_statement, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
  }
  int64_t Int(int column) { return sqlite3_column_int64(m_statement, column); }
  const unsigned char* Text(int column) { return sqlite3_column_text(m_statement, column); }

 private:
  sqlite3_stmt* m_statement = nullptr;
  int m_result = SQLITE_ERROR;
};

const char kBusyReason[] = "locked by another run for too long";

std::string Why(sqlite3* db, int code) {
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return kBusyReason;
  if (code == SQLITE_NOTADB) return "not a cache file (not an SQLite database)";
  if (code == SQLITE_CORRUPT) return "damaged (" + std::string(sqlite3_errstr(code)) + ")";
  if (code == SQLITE_FULL) return "the disk is full";
  return db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(code));
}

bool Exec(sqlite3* db, const char* sql, std::string& reason) {
  const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (code == SQLITE_OK) return true;
  reason = Why(db, sqlite3_extended_errcode(db) & 0xff);
  return false;
}

// One integer a pragma or a query gives; false with the reason.
bool Integer(sqlite3* db, const char* sql, int64_t& value, std::string& reason) {
  Statement query(db, sql);
  if (!query.Ok()) {
    reason = Why(db, sqlite3_errcode(db) & 0xff);
    return false;
  }
  const int code = query.Step();
  if (code != SQLITE_ROW) {
    reason = Why(db, code & 0xff);
    return false;
  }
  value = query.Int(0);
  return true;
}

}  // namespace

CacheStore::CacheStore() = default;
CacheStore::~CacheStore() { Close(); }

bool CacheStore::Available() { return true; }

void CacheStore::Close() {
  if (m_db != nullptr) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

// The layout: made in a new file, made anew over another version of ours,
// refused in a database that is not ours.
bool CacheStore::Prepare(bool& madeAnew, std::string& reason) {
  int64_t application = 0, version = 0, tables = 0;
  auto look = [&] {
    return Integer(m_db, "PRAGMA application_id", application, reason) &&
           Integer(m_db, "PRAGMA user_version", version, reason) &&
           Integer(m_db, "SELECT count(*) FROM sqlite_master", tables, reason);
  };
  auto foreign = [&] {
    if (application == kApplicationId || (application == 0 && tables == 0)) return false;
    reason = "not a cache file of this tool (another SQLite database): left as it is";
    return true;
  };
  // The three in one read transaction: another run may be making the layout
  // meanwhile, and each one alone could come from before or after it.
  if (!Exec(m_db, "BEGIN", reason)) return false;
  const bool looked = look();
  std::string ended;
  Exec(m_db, "COMMIT", ended);
  if (!looked) return false;
  if (application == kApplicationId && version == kLayoutVersion) return true;
  if (foreign()) return false;
  // New, or ours in another layout: looked at again under the write lock
  // (another run may have made it meanwhile), then made anew in the same
  // transaction.
  if (!Exec(m_db, "BEGIN IMMEDIATE", reason)) return false;
  std::string ignored;
  if (!look() || foreign()) {
    Exec(m_db, "ROLLBACK", ignored);
    return false;
  }
  if (application == kApplicationId && version == kLayoutVersion) return Exec(m_db, "COMMIT", reason);
  madeAnew = application == kApplicationId;
  std::string make = "DROP TABLE IF EXISTS files;DROP TABLE IF EXISTS sets;";
  make += kSchema;
  make += "PRAGMA application_id=" + std::to_string(kApplicationId) +
          ";PRAGMA user_version=" + std::to_string(kLayoutVersion) + ";COMMIT;";
  if (Exec(m_db, make.c_str(), reason)) return true;
  Exec(m_db, "ROLLBACK", ignored);
  madeAnew = false;
  return false;
}

bool CacheStore::Open(const std::string& path, const SignatureSet& set, uint32_t keepDays, int64_t now,
                      CachedVerdicts& verdicts, bool& madeAnew, std::string& reason) {
  // SQLite answers some lock conflicts at once, without waiting (two runs
  // turning a new cache to WAL at the same moment): the whole open is tried
  // again until the wait is used up.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(BusyMs());
  for (;;) {
    if (OpenOnce(path, set, keepDays, now, verdicts, madeAnew, reason)) return true;
    const bool busy = reason == kBusyReason;
    if (!busy || std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool CacheStore::OpenOnce(const std::string& path, const SignatureSet& set, uint32_t keepDays, int64_t now,
                          CachedVerdicts& verdicts, bool& madeAnew, std::string& reason) {
  Close();
  madeAnew = false;
  verdicts.clear();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int code = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
  if (code != SQLITE_OK) {
    reason = Why(m_db, code);
    Close();
    return false;
  }
  sqlite3_extended_result_codes(m_db, 0);
  sqlite3_busy_timeout(m_db, BusyMs());
  // The WAL and shared-memory files stay when the last run closes: made once
  // by the cache's owner, never left for another account to make.
  int persist = 1;
  sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  auto fail = [&] {
    Close();
    verdicts.clear();
    return false;
  };
  // Before the first read: a journal or WAL file is played into the database
  // when it is read.
  if (!CacheFilesBelongTogether(path, reason)) return fail();
  // Nothing is written to a file that is not ours: the layout is looked at
  // (and made) before the journal mode is set.
  if (!Prepare(madeAnew, reason)) return fail();
  {
    Statement mode(m_db, "PRAGMA journal_mode=WAL");
    if (!mode.Ok() || mode.Step() != SQLITE_ROW) {
      reason = Why(m_db, sqlite3_errcode(m_db) & 0xff);
      return fail();
    }
  }
  // The WAL file stays (see above) but is cut back to 4 MiB after each checkpoint.
  if (!Exec(m_db, "PRAGMA synchronous=NORMAL;PRAGMA journal_size_limit=4194304", reason)) return fail();
  if (!CacheFilesBelongTogether(path, reason)) return fail();
  {
    // A damaged file is found here, before any of it is believed.
    Statement check(m_db, "PRAGMA quick_check(1)");
    if (!check.Ok()) {
      reason = Why(m_db, sqlite3_errcode(m_db) & 0xff);
      return fail();
    }
    const int step = check.Step();
    const unsigned char* text = step == SQLITE_ROW ? check.Text(0) : nullptr;
    if (step != SQLITE_ROW || text == nullptr || std::string(reinterpret_cast<const char*>(text)) != "ok") {
      reason = step == SQLITE_ROW ? "damaged (its integrity check failed)" : Why(m_db, step & 0xff);
      return fail();
    }
  }
  // This run's set, made when new.
  {
    Statement add(m_db, "INSERT OR IGNORE INTO sets(options, signatures) VALUES(?1, ?2)");
    if (!add.Ok()) {
      reason = Why(m_db, sqlite3_errcode(m_db) & 0xff);
      return fail();
    }
    add.Bind(1, set.options);
    add.Bind(2, set.signatures);
    code = add.Step();
    if (code != SQLITE_DONE) {
      reason = Why(m_db, code & 0xff);
      return fail();
    }
    Statement find(m_db, "SELECT id FROM sets WHERE options = ?1 AND signatures = ?2");
    find.Bind(1, set.options);
    find.Bind(2, set.signatures);
    if (!find.Ok() || find.Step() != SQLITE_ROW) {
      reason = Why(m_db, sqlite3_errcode(m_db) & 0xff);
      return fail();
    }
    m_setId = find.Int(0);
    m_options = set.options;
  }
  // The verdicts this run may serve, read in one transaction (a snapshot:
  // other runs' writes meanwhile are not seen).
  const int64_t oldest = keepDays != 0 ? now - int64_t(keepDays) * 86400 : INT64_MAX;
  Statement rows(m_db,
                 "SELECT f.fsid, f.device, f.inode, f.size, f.mtime, f.ctime, f.set_id, f.stored, f.checkvalue"
                 " FROM files f JOIN sets s ON s.id = f.set_id"
                 " WHERE f.set_id = ?1 OR (s.options = ?2 AND f.stored >= ?3)");
  if (!rows.Ok()) {
    reason = Why(m_db, sqlite3_errcode(m_db) & 0xff);
    return fail();
  }
  rows.Bind(1, m_setId);
  rows.Bind(2, set.options);
  rows.Bind(3, oldest);
  while ((code = rows.Step()) == SQLITE_ROW) {
    FileKey key;
    key.fileSystem = uint64_t(rows.Int(0));
    key.device = uint64_t(rows.Int(1));
    key.inode = uint64_t(rows.Int(2));
    key.size = uint64_t(rows.Int(3));
    key.modifiedNs = rows.Int(4);
    key.changedNs = rows.Int(5);
    const int64_t setId = rows.Int(6);
    const int64_t stored = rows.Int(7);
    if (rows.Int(8) != CheckValue(key, setId, stored)) continue;  // a damaged row is never served
    CachedVerdict verdict;
    verdict.size = key.size;
    verdict.modifiedNs = key.modifiedNs;
    verdict.changedNs = key.changedNs;
    verdict.storedAt = stored;
    verdict.currentSet = setId == m_setId;
    verdicts[CachedFileId{key.fileSystem, key.device, key.inode}] = verdict;
  }
  if (code != SQLITE_DONE) {
    reason = Why(m_db, code & 0xff);
    return fail();
  }
  return true;
}

bool CacheStore::Put(const std::vector<FileKey>& keys, int64_t now, std::string& reason) {
  if (m_db == nullptr) {
    reason = "not open";
    return false;
  }
  if (keys.empty()) return true;
  if (!Exec(m_db, "BEGIN IMMEDIATE", reason)) return false;
  Statement put(m_db,
                "INSERT OR REPLACE INTO files(fsid, device, inode, size, mtime, ctime, set_id, stored, checkvalue)"
                " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  bool good = put.Ok();
  if (!good) reason = Why(m_db, sqlite3_errcode(m_db) & 0xff);
  for (size_t i = 0; good && i < keys.size(); ++i) {
    const FileKey& key = keys[i];
    put.Bind(1, int64_t(key.fileSystem));
    put.Bind(2, int64_t(key.device));
    put.Bind(3, int64_t(key.inode));
    put.Bind(4, int64_t(key.size));
    put.Bind(5, key.modifiedNs);
    put.Bind(6, key.changedNs);
    put.Bind(7, m_setId);
    put.Bind(8, now);
    put.Bind(9, CheckValue(key, m_setId, now));
    const int code = put.Step();
    if (code != SQLITE_DONE) {
      reason = Why(m_db, code & 0xff);
      good = false;
    }
    put.Reset();
  }
  if (good && Exec(m_db, "COMMIT", reason)) return true;
  std::string ignored;
  Exec(m_db, "ROLLBACK", ignored);
  return false;
}

bool CacheStore::Prune(int64_t oldest, std::string& reason) {
  if (m_db == nullptr) {
    reason = "not open";
    return false;
  }
  if (!Exec(m_db, "BEGIN IMMEDIATE", reason)) return false;
  Statement files(m_db,
                  "DELETE FROM files WHERE stored < ?1 AND set_id IN"
                  " (SELECT id FROM sets WHERE options = ?2 AND id != ?3)");
  Statement sets(m_db, "DELETE FROM sets WHERE id != ?1 AND NOT EXISTS (SELECT 1 FROM files WHERE set_id = sets.id)");
  bool good = files.Ok() && sets.Ok();
  if (good) {
    files.Bind(1, oldest);
    files.Bind(2, m_options);
    files.Bind(3, m_setId);
    sets.Bind(1, m_setId);
    int code = files.Step();
    if (code == SQLITE_DONE) code = sets.Step();
    good = code == SQLITE_DONE;
    if (!good) reason = Why(m_db, code & 0xff);
  } else {
    reason = Why(m_db, sqlite3_errcode(m_db) & 0xff);
  }
  if (good && Exec(m_db, "COMMIT", reason)) return true;
  std::string ignored;
  Exec(m_db, "ROLLBACK", ignored);
  return false;
}
