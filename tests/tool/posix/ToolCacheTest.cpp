// --cache FILE through the real tool: a rescan reads exactly the files that
// changed (whatever the way: content with its modification time put back, a
// rename, a replacement, a hard link, a chmod), a new database rescans
// everything, a detection is never taken from the cache, runs share one
// cache at once, and a cache that cannot be trusted or used is one warning
// and changes nothing else.
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The test hook's window instead of 2 s, so that files made by a test can be
// cached at once; restored afterwards.
class RecentWindow {
 public:
  explicit RecentWindow(const char* ms) { setenv("QV_TEST_CACHE_RECENT_MS", ms, 1); }
  ~RecentWindow() { unsetenv("QV_TEST_CACHE_RECENT_MS"); }
};

void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

int Lines(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct Scan {
  ToolRun run;
  nlohmann::json results;             // --json
  std::set<std::string> served;       // paths whose RG_OM_OK says "from the cache"
  std::set<std::string> read;         // paths scanned and found clean by reading them
  std::set<std::string> found;        // paths with a detection
};

class ToolCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    m_root = fs::path(m_dir.Path());
    m_tree = m_root / "tree";
    fs::create_directories(m_tree / "sub");
    for (int i = 0; i < 12; ++i) Write(m_tree / ("f" + std::to_string(i) + ".txt"), "clean file " + std::to_string(i) + "\n");
    for (int i = 0; i < 4; ++i) Write(m_tree / "sub" / ("s" + std::to_string(i)), std::string(1000 + i, 'x'));
    m_cache = (m_root / "cache.db").string();
  }

  // A scan of `roots` with the cache, the report at level 0 and JSON results.
  Scan Run(std::vector<std::string> extra, const std::vector<std::string>& roots = {}, const std::string& runFolder = "") {
    const std::string folder = runFolder.empty() ? m_dir.Path() : runFolder;
    const std::string report = folder + "/r.jrn";
    const std::string json = folder + "/r.json";
    fs::remove(report);
    fs::remove(json);
    std::vector<std::string> args = {"scan", "--engine", "built-in", "--report", report, "--report-level", "0",
                                     "--json", json, "--threads", "3", "-i"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (roots.empty()) {
      args.push_back(m_tree.string());
    } else {
      args.insert(args.end(), roots.begin(), roots.end());
    }
    Scan scan;
    scan.run = RunTool(args, folder);
    scan.results = nlohmann::json::parse(ReadWholeFile(json), nullptr, false);
    ToolRun records = RunTool({"report", report, "--json"}, folder);
    const nlohmann::json list = nlohmann::json::parse(records.out, nullptr, false);
    if (!list.is_array()) return scan;
    for (const nlohmann::json& record : list) {
      if (!record["path"].is_string()) continue;
      const std::string path = record["path"].get<std::string>();
      const int code = record["eventCode"].get<int>();
      if (code == 103) {
        (record["detail"].is_string() && record["detail"].get<std::string>() == "from the cache" ? scan.served : scan.read)
            .insert(path);
      }
      if (code == 104) scan.found.insert(path);
    }
    return scan;
  }

  Scan Run() { return Run({"--cache", m_cache}); }

  std::set<std::string> AllFiles() const {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(m_tree)) {
      if (entry.is_regular_file()) files.insert(entry.path().string());
    }
    return files;
  }

  uint64_t FromCache(const Scan& scan) const { return scan.results["summary"]["fromCache"].get<uint64_t>(); }

  TempDir m_dir;
  fs::path m_root;
  fs::path m_tree;
  std::string m_cache;
};

TEST_F(ToolCacheTest, AnUnchangedTreeIsNotReadAgainAndCountsAsScannedFromTheCache) {
  RecentWindow window("0");
  const Scan first = Run();
  ASSERT_EQ(first.run.status, 0) << first.run.err;
  EXPECT_EQ(first.read, AllFiles());
  EXPECT_TRUE(first.served.empty());
  EXPECT_NE(first.run.out.find("From the cache: 0\n"), std::string::npos) << first.run.out;

  const Scan again = Run();
  ASSERT_EQ(again.run.status, 0) << again.run.err;
  EXPECT_EQ(again.served, AllFiles());
  EXPECT_TRUE(again.read.empty());
  EXPECT_EQ(again.results["summary"]["scanned"].get<int>(), 16);
  EXPECT_EQ(FromCache(again), 16u);
  EXPECT_EQ(again.results["summary"]["bytes"].get<int>(), 0);  // nothing read
  EXPECT_NE(again.run.out.find("Scanned objects: 16\nFrom the cache: 16\n"), std::string::npos) << again.run.out;
  EXPECT_EQ(again.run.err.find("warning"), std::string::npos) << again.run.err;

  // Without --cache, no summary line of it, and everything is read.
  const Scan plain = Run({});
  EXPECT_EQ(plain.run.out.find("From the cache"), std::string::npos);
  EXPECT_EQ(plain.read, AllFiles());
  EXPECT_EQ(FromCache(plain), 0u);
}

// Each way of changing one file: that file, and only it, is read again.
struct Change {
  const char* name;
  // Changes the tree; returns the paths that must be read again.
  std::set<std::string> (*apply)(const fs::path& tree);
};

std::set<std::string> ContentWithTimePutBack(const fs::path& tree) {
  const fs::path file = tree / "f3.txt";
  struct stat before;
  stat(file.c_str(), &before);
  Write(file, "clean file X\n");  // the same size
  // As touch -d does: the old modification time, to the nanosecond.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  utimensat(AT_FDCWD, file.c_str(), times, 0);
  struct stat after;
  stat(file.c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_size, before.st_size);
  return {file.string()};
}

std::set<std::string> Renamed(const fs::path& tree) {
  fs::rename(tree / "f4.txt", tree / "f4-renamed.txt");
  return {(tree / "f4-renamed.txt").string()};
}

std::set<std::string> ReplacedAtTheSameName(const fs::path& tree) {
  const fs::path file = tree / "f5.txt";
  const fs::path other = tree / "sub" / "s1";
  struct stat before;
  stat(file.c_str(), &before);
  const fs::path made = tree / ".new";
  Write(made, "clean file 5\n");  // the same content and size
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  utimensat(AT_FDCWD, made.c_str(), times, 0);
  fs::rename(made, file);
  (void)other;
  return {file.string()};
}

std::set<std::string> HardLink(const fs::path& tree) {
  fs::create_hard_link(tree / "f6.txt", tree / "sub" / "f6-link");
  return {(tree / "f6.txt").string(), (tree / "sub" / "f6-link").string()};
}

std::set<std::string> Chmod(const fs::path& tree) {
  chmod((tree / "sub" / "s2").c_str(), 0600);
  return {(tree / "sub" / "s2").string()};
}

class ToolCacheChangeTest : public ToolCacheTest, public ::testing::WithParamInterface<Change> {};

TEST_P(ToolCacheChangeTest, ExactlyTheChangedFileIsReadAgain) {
  RecentWindow window("0");
  ASSERT_EQ(Run().run.status, 0);
  // Every change moves the change time: a moment later is enough to tell it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::set<std::string> changed = GetParam().apply(m_tree);
  const Scan again = Run();
  ASSERT_EQ(again.run.status, 0) << again.run.err;
  EXPECT_EQ(again.read, changed);
  std::set<std::string> rest = AllFiles();
  for (const std::string& path : changed) rest.erase(path);
  EXPECT_EQ(again.served, rest);
  EXPECT_EQ(FromCache(again), rest.size());

  // And once read again, it is served the next time.
  const Scan third = Run();
  EXPECT_TRUE(third.read.empty());
  EXPECT_EQ(third.served, AllFiles());
}

INSTANTIATE_TEST_SUITE_P(Changes, ToolCacheChangeTest,
                         ::testing::Values(Change{"ContentWithTimePutBack", ContentWithTimePutBack},
                                           Change{"Renamed", Renamed},
                                           Change{"ReplacedAtTheSameName", ReplacedAtTheSameName},
                                           Change{"HardLink", HardLink}, Change{"Chmod", Chmod}),
                         [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

TEST_F(ToolCacheTest, AFileChangedWithinTwoSecondsBeforeTheScanIsReadAndNotKept) {
  // The real window: the files were made just now.
  const Scan first = Run();
  ASSERT_EQ(first.run.status, 0) << first.run.err;
  const Scan again = Run();
  EXPECT_EQ(again.read, AllFiles());
  EXPECT_TRUE(again.served.empty());
  // Once they are older than that, they are kept (and then served).
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Run();
  const Scan later = Run();
  EXPECT_EQ(later.served, AllFiles());
}

TEST_F(ToolCacheTest, ADetectionIsNeverTakenFromTheCache) {
  RecentWindow window("0");
  Write(m_tree / "eicar.com", kEicar);
  for (int round = 0; round < 3; ++round) {
    const Scan scan = Run();
    ASSERT_EQ(scan.run.status, 1) << scan.run.err;
    EXPECT_EQ(scan.found, std::set<std::string>{(m_tree / "eicar.com").string()});
    EXPECT_EQ(Lines(scan.run.out, "eicar.com: EICAR-Test-File FOUND"), 1);
    EXPECT_EQ(scan.served.count((m_tree / "eicar.com").string()), 0u);
    EXPECT_EQ(FromCache(scan), round == 0 ? 0u : 16u);
  }
  // The cache holds no row for it.
  struct stat info;
  ASSERT_EQ(stat((m_tree / "eicar.com").c_str(), &info), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(m_cache.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM files WHERE inode = ?1", -1, &query, nullptr), SQLITE_OK);
  sqlite3_bind_int64(query, 1, int64_t(info.st_ino));
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(query, 0), 0);
  sqlite3_finalize(query);
  sqlite3_close(db);
}

TEST_F(ToolCacheTest, TwoRunsAtOnceShareOneCache) {
  RecentWindow window("0");
  const fs::path other = m_root / "other";
  fs::create_directories(other);
  for (int i = 0; i < 300; ++i) Write(other / ("o" + std::to_string(i)), "other " + std::to_string(i));
  for (int i = 0; i < 300; ++i) Write(m_tree / ("t" + std::to_string(i)), "tree " + std::to_string(i));
  fs::create_directories(m_root / "a");
  fs::create_directories(m_root / "b");
  Scan a, b;
  std::thread first([&] { a = Run({"--cache", m_cache}, {m_tree.string()}, (m_root / "a").string()); });
  std::thread second([&] { b = Run({"--cache", m_cache}, {other.string()}, (m_root / "b").string()); });
  first.join();
  second.join();
  ASSERT_EQ(a.run.status, 0) << a.run.err;
  ASSERT_EQ(b.run.status, 0) << b.run.err;
  EXPECT_EQ(a.run.err.find("warning"), std::string::npos) << a.run.err;
  EXPECT_EQ(b.run.err.find("warning"), std::string::npos) << b.run.err;
  // Both runs' verdicts are there.
  const Scan both = Run({"--cache", m_cache}, {m_tree.string(), other.string()});
  ASSERT_EQ(both.run.status, 0);
  EXPECT_TRUE(both.read.empty());
  EXPECT_EQ(FromCache(both), 316u + 300u);
}

TEST_F(ToolCacheTest, FourRunsAtOnceOnANewCacheAllKeepTheirVerdicts) {
  RecentWindow window("0");
  std::vector<std::string> roots;
  for (int r = 0; r < 4; ++r) {
    const fs::path root = m_root / ("root" + std::to_string(r));
    fs::create_directories(root);
    for (int i = 0; i < 100; ++i) Write(root / ("x" + std::to_string(i)), std::to_string(r) + "/" + std::to_string(i));
    fs::create_directories(m_root / ("run" + std::to_string(r)));
    roots.push_back(root.string());
  }
  std::vector<Scan> scans(4);
  std::vector<std::thread> runs;
  for (int r = 0; r < 4; ++r) {
    runs.emplace_back([&, r] { scans[r] = Run({"--cache", m_cache}, {roots[r]}, (m_root / ("run" + std::to_string(r))).string()); });
  }
  for (std::thread& run : runs) run.join();
  for (const Scan& scan : scans) {
    EXPECT_EQ(scan.run.status, 0) << scan.run.err;
    EXPECT_EQ(scan.run.err.find("warning"), std::string::npos) << scan.run.err;
  }
  const Scan all = Run({"--cache", m_cache}, roots);
  EXPECT_TRUE(all.read.empty());
  EXPECT_EQ(FromCache(all), 400u);
}

// A cache that cannot be used: one warning, every file read, the status as without it.
struct BadCache {
  const char* name;
  void (*make)(const std::string& cache);
  const char* warning;
  bool keptAsItWas;
};

void Garbage(const std::string& cache) {
  std::string bytes;
  for (int i = 0; i < 8192; ++i) bytes += char((i * 7919) & 0xff);
  Write(cache, bytes);
}

void AnotherDatabase(const std::string& cache) {
  sqlite3* db = nullptr;
  sqlite3_open(cache.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE mine(x); INSERT INTO mine VALUES(42);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

class ToolBadCacheTest : public ToolCacheTest, public ::testing::WithParamInterface<BadCache> {};

TEST_P(ToolBadCacheTest, OneWarningAndTheScanGoesOnWithoutIt) {
  RecentWindow window("0");
  GetParam().make(m_cache);
  const std::string before = ReadWholeFile(m_cache);
  const Scan scan = Run();
  EXPECT_EQ(scan.run.status, 0) << scan.run.err;
  EXPECT_EQ(Lines(scan.run.err, "warning"), 1) << scan.run.err;
  EXPECT_NE(scan.run.err.find("qvondem-host: warning: the cache " + m_cache + ": cannot use it: "), std::string::npos)
      << scan.run.err;
  EXPECT_NE(scan.run.err.find(GetParam().warning), std::string::npos) << scan.run.err;
  EXPECT_EQ(scan.read, AllFiles());
  EXPECT_TRUE(scan.served.empty());
  if (GetParam().keptAsItWas) {
    EXPECT_TRUE(ReadWholeFile(m_cache) == before) << "the file was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, ToolBadCacheTest,
                         ::testing::Values(BadCache{"Garbage", Garbage, "not a cache file", true},
                                           BadCache{"AnotherDatabase", AnotherDatabase, "another SQLite database", true}),
                         [](const ::testing::TestParamInfo<BadCache>& info) { return std::string(info.param.name); });

TEST_F(ToolCacheTest, ATruncatedCacheServesNothing) {
  RecentWindow window("0");
  // Enough files for the cache to span many pages.
  for (int i = 0; i < 3000; ++i) Write(m_tree / ("n" + std::to_string(i)), "n" + std::to_string(i));
  ASSERT_EQ(Run().run.status, 0);
  ASSERT_EQ(FromCache(Run()), 3016u);
  fs::remove(m_cache + "-wal");
  fs::remove(m_cache + "-shm");
  const uintmax_t size = fs::file_size(m_cache);
  ASSERT_GT(size, 16384u);
  fs::resize_file(m_cache, size / 2);
  const Scan scan = Run();
  EXPECT_EQ(scan.run.status, 0) << scan.run.err;
  EXPECT_EQ(Lines(scan.run.err, "warning"), 1) << scan.run.err;
  EXPECT_NE(scan.run.err.find("damaged"), std::string::npos) << scan.run.err;
  EXPECT_EQ(FromCache(scan), 0u);
  EXPECT_EQ(scan.read.size(), 3016u);
}

TEST_F(ToolCacheTest, ADamagedRowIsNeverServed) {
  RecentWindow window("0");
  ASSERT_EQ(Run().run.status, 0);
  // One row's time of storing changed behind the cache's back: its key still
  // matches the file, its check value no longer matches the row.
  struct stat info;
  ASSERT_EQ(stat((m_tree / "f7.txt").c_str(), &info), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(m_cache.c_str(), &db), SQLITE_OK);
  const std::string sql = "UPDATE files SET stored = stored + 1 WHERE inode = " + std::to_string(info.st_ino);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
  const Scan scan = Run();
  EXPECT_EQ(scan.read, std::set<std::string>{(m_tree / "f7.txt").string()});
  EXPECT_EQ(FromCache(scan), 15u);
}

TEST_F(ToolCacheTest, ACacheLockedTooLongIsOneWarning) {
  RecentWindow window("0");
  ASSERT_EQ(Run().run.status, 0);
  setenv("QV_TEST_CACHE_BUSY_MS", "200", 1);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(m_cache.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO sets(options, signatures) VALUES('x', 'y');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  const Scan scan = Run();
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  unsetenv("QV_TEST_CACHE_BUSY_MS");
  EXPECT_EQ(scan.run.status, 0) << scan.run.err;
  EXPECT_EQ(Lines(scan.run.err, "warning"), 1) << scan.run.err;
  EXPECT_NE(scan.run.err.find("locked by another run for too long"), std::string::npos) << scan.run.err;
  EXPECT_EQ(scan.read, AllFiles());
  // Free again: the cache is used as before.
  EXPECT_EQ(FromCache(Run()), 16u);
}

TEST_F(ToolCacheTest, ACacheOfAnotherLayoutIsMadeAnew) {
  RecentWindow window("0");
  ASSERT_EQ(Run().run.status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(m_cache.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const Scan scan = Run();
  EXPECT_EQ(scan.run.status, 0) << scan.run.err;
  EXPECT_EQ(Lines(scan.run.err, "warning"), 1) << scan.run.err;
  EXPECT_NE(scan.run.err.find("another layout version: made anew"), std::string::npos) << scan.run.err;
  EXPECT_EQ(scan.read, AllFiles());
  EXPECT_EQ(FromCache(Run()), 16u);
}

TEST_F(ToolCacheTest, ACacheNameThatIsNoRegularFileIsRefusedBeforeTheScan) {
  ASSERT_EQ(mkfifo(m_cache.c_str(), 0600), 0);
  ToolRun fifo = RunTool({"scan", "--engine", "built-in", "--cache", m_cache, m_tree.string()}, m_dir.Path());
  EXPECT_EQ(fifo.status, 2);
  EXPECT_NE(fifo.err.find("cannot use the cache " + m_cache + ": a FIFO, not a regular file"), std::string::npos)
      << fifo.err;
  EXPECT_EQ(fifo.out.find("SCAN SUMMARY"), std::string::npos);
  ToolRun folder = RunTool({"scan", "--engine", "built-in", "--cache", m_tree.string(), m_tree.string()}, m_dir.Path());
  EXPECT_EQ(folder.status, 2);
  EXPECT_NE(folder.err.find("a folder, not a regular file"), std::string::npos) << folder.err;
}

TEST_F(ToolCacheTest, ACacheOthersMayWriteIsNotTrusted) {
  RecentWindow window("0");
  ASSERT_EQ(Run().run.status, 0);
  ASSERT_EQ(chmod(m_cache.c_str(), 0666), 0);
  const Scan scan = Run();
  EXPECT_EQ(scan.run.status, 0) << scan.run.err;
  EXPECT_EQ(Lines(scan.run.err, "warning"), 1) << scan.run.err;
  EXPECT_NE(scan.run.err.find("qvondem-host: warning: the cache " + m_cache +
                              " is not trusted: it is writable by other users; scanning without it"),
            std::string::npos)
      << scan.run.err;
  EXPECT_EQ(scan.read, AllFiles());
}

TEST_F(ToolCacheTest, ARootRunTrustsNoCacheOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  RecentWindow window("0");
  ASSERT_EQ(Run().run.status, 0);
  ASSERT_EQ(chown(m_cache.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const Scan scan = Run();
  EXPECT_EQ(scan.run.status, 0) << scan.run.err;
  EXPECT_EQ(Lines(scan.run.err, "warning"), 1) << scan.run.err;
  EXPECT_NE(scan.run.err.find("is not trusted: it belongs to user " + std::to_string(nobody->pw_uid) +
                              ", not to root"),
            std::string::npos)
      << scan.run.err;
  EXPECT_EQ(scan.read, AllFiles());
  EXPECT_TRUE(scan.served.empty());
  // A -wal file of another user beside root's own cache: not trusted either.
  ASSERT_EQ(chown(m_cache.c_str(), 0, 0), 0);
  if (fs::exists(m_cache + "-wal")) {
    ASSERT_EQ(chown((m_cache + "-wal").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const Scan wal = Run();
    EXPECT_NE(wal.run.err.find("its -wal file belongs to user"), std::string::npos) << wal.run.err;
    EXPECT_TRUE(wal.served.empty());
  }
}

std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

TEST_F(ToolCacheTest, ANewDatabaseRescansEverythingUnlessKeepDaysTrustsTheOlderVerdicts) {
  RecentWindow window("0");
  const std::string database = (m_root / "mine.ndb").string();
  Write(database, "QV.Nothing:0:*:" + Hex("no file holds this") + "\n");
  const std::vector<std::string> clam = {"--cache", m_cache, "--engine", "libclamav", "--database", database};
  const Scan first = Run(clam);
  ASSERT_EQ(first.run.status, 0) << first.run.err;
  EXPECT_EQ(first.read, AllFiles());
  EXPECT_EQ(Run(clam).served, AllFiles());
  // The built-in engine's verdicts are not libclamav's.
  EXPECT_EQ(FromCache(Run()), 0u);

  // A signature more, which finds f2.txt: everything is read again, and the
  // file found is never served.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Write(database, "QV.Nothing:0:*:" + Hex("no file holds this") + "\nQV.Two:0:*:" + Hex("clean file 2") + "\n");
  const std::string two = (m_tree / "f2.txt").string();
  const Scan renewed = Run(clam);
  EXPECT_EQ(renewed.run.status, 1) << renewed.run.err;
  EXPECT_EQ(renewed.found, std::set<std::string>{two});
  EXPECT_TRUE(renewed.served.empty());
  EXPECT_EQ(renewed.read.size(), AllFiles().size() - 1);
  const Scan again = Run(clam);
  EXPECT_EQ(again.found, std::set<std::string>{two});
  EXPECT_EQ(again.served.size(), AllFiles().size() - 1);
  EXPECT_EQ(again.served.count(two), 0u);

  // Another database again: without keep days, all read; with them, the
  // clean verdicts of the older signatures are served.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Write(database, "QV.Nothing:0:*:" + Hex("no file holds this") + "\nQV.Two:0:*:" + Hex("clean file 2") +
                      "\nQV.Three:0:*:" + Hex("nor this one") + "\n");
  std::vector<std::string> keep = clam;
  keep.insert(keep.end(), {"--cache-keep-days", "1"});
  const Scan kept = Run(keep);
  EXPECT_EQ(kept.run.status, 1) << kept.run.err;
  EXPECT_EQ(kept.served.size(), AllFiles().size() - 1);
  EXPECT_EQ(kept.found, std::set<std::string>{two});
  // What keep days served was not made a verdict of the new signatures.
  const Scan strict = Run(clam);
  EXPECT_TRUE(strict.served.empty());
  EXPECT_EQ(strict.read.size(), AllFiles().size() - 1);
}

// Rows of the cache, by signature set, read with SQLite.
std::vector<int> RowsPerSet(const std::string& cache) {
  std::vector<int> counts;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(cache.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return counts;
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(f.set_id) FROM sets s LEFT JOIN files f ON f.set_id = s.id GROUP BY s.id ORDER BY s.id",
                     -1, &query, nullptr);
  while (query != nullptr && sqlite3_step(query) == SQLITE_ROW) counts.push_back(sqlite3_column_int(query, 0));
  sqlite3_finalize(query);
  sqlite3_close(db);
  return counts;
}

TEST_F(ToolCacheTest, VerdictsOfOlderSignaturesGoOnceNothingServesThem) {
  RecentWindow window("0");
  const std::string database = (m_root / "mine.ndb").string();
  Write(database, "QV.Nothing:0:*:" + Hex("no file holds this") + "\n");
  const std::vector<std::string> clam = {"--cache", m_cache, "--engine", "libclamav", "--database", database};
  ASSERT_EQ(Run(clam).run.status, 0);
  EXPECT_EQ(RowsPerSet(m_cache), std::vector<int>{16});
  // A file goes, the database changes: the old set's rows are replaced by
  // the new set's, and the row of the file that went goes with its set.
  fs::remove(m_tree / "f0.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Write(database, "QV.Nothing:0:*:" + Hex("no file holds this") + "\nQV.More:0:*:" + Hex("nor this") + "\n");
  ASSERT_EQ(Run(clam).run.status, 0);
  EXPECT_EQ(RowsPerSet(m_cache), std::vector<int>{15});
  // With keep days, a verdict of older signatures stays while it may be served.
  fs::remove(m_tree / "f1.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Write(database, "QV.Nothing:0:*:" + Hex("no file holds this") + "\nQV.Other:0:*:" + Hex("nor that") + "\n");
  std::vector<std::string> keep = clam;
  keep.insert(keep.end(), {"--cache-keep-days", "1"});
  const Scan kept = Run(keep);
  ASSERT_EQ(kept.run.status, 0) << kept.run.err;
  EXPECT_EQ(FromCache(kept), 14u);
  EXPECT_EQ(kept.run.err.find("warning"), std::string::npos) << kept.run.err;
  // The served rows stay those of the older set; the new set has none yet.
  EXPECT_EQ(RowsPerSet(m_cache), (std::vector<int>{15, 0}));
  // A run under other options (the built-in engine) replaces the rows of the
  // files it reads (one row a file), and leaves the libclamav row of the file
  // that went: only runs under those options drop it.
  ASSERT_EQ(Run().run.status, 0);
  EXPECT_EQ(RowsPerSet(m_cache), (std::vector<int>{1, 14}));
}


TEST_F(ToolCacheTest, ACacheOnAFullDiskIsOneWarningAndTheScanGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  RecentWindow window("0");
  const fs::path small = m_root / "small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96k") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  for (int i = 0; i < 4000; ++i) Write(m_tree / ("n" + std::to_string(i)), "n" + std::to_string(i));
  const std::string cache = (small / "cache.db").string();
  const Scan scan = Run({"--cache", cache});
  // The cache fits its layout but not 4000 verdicts.
  const Scan again = Run({"--cache", cache});
  umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(scan.run.status, 0) << scan.run.err;
  EXPECT_EQ(Lines(scan.run.err, "warning"), 1) << scan.run.err;
  EXPECT_NE(scan.run.err.find("cannot keep this run's verdicts in it: the disk is full"), std::string::npos)
      << scan.run.err;
  EXPECT_EQ(scan.read.size(), 4016u);
  EXPECT_EQ(again.run.status, 0) << again.run.err;
  EXPECT_EQ(again.served.size() + again.read.size(), 4016u);
}

}  // namespace
