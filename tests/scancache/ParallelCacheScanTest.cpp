// The scan job with a cache on many scan threads: every thread consults and
// keeps verdicts at once (the "concurrency" label runs it under
// ThreadSanitizer too), a rescan serves every clean file and reads only the
// test file, and the engine's description counts what was served.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scanner/ScanFixture.h"

namespace {

class ParallelCacheScanTest : public ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    setenv("QV_TEST_CACHE_RECENT_MS", "0", 1);
  }
  void TearDown() override {
    unsetenv("QV_TEST_CACHE_RECENT_MS");
    ScanFixture::TearDown();
  }

  // Clean events from the `from`th event on: those served from the cache, and the others.
  void Clean(size_t from, size_t& served, size_t& read) const {
    served = read = 0;
    const std::vector<ScanEventRecord> events = m_poster.Events();
    for (size_t i = from; i < events.size(); ++i) {
      const ScanEventRecord& event = events[i];
      if (event.code != SCAN_EV_OK) continue;
      const bool fromCache = event.items.size() > 2 && event.items[2].text == u"from the cache";
      ++(fromCache ? served : read);
    }
  }
};

TEST_F(ParallelCacheScanTest, ManyScanThreadsShareTheCacheAndARescanServesEveryCleanFile) {
  const int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) WriteFile("tree/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "clean " + std::to_string(i));
  WriteTestVirus("tree/virus.com");
  ScanSettings settings = SettingsFor({Path("tree")});
  settings.threads = 8;
  settings.cacheFile = Path("cache.db").string();

  ASSERT_EQ(RunScan(settings), SCAN_OK);
  size_t served = 0, read = 0;
  Clean(0, served, read);
  EXPECT_EQ(served, 0u);
  EXPECT_EQ(read, size_t(kFiles));
  EXPECT_EQ(m_scan->EngineDescription().fromCache, 0u);
  EXPECT_EQ(m_scan->EngineDescription().cacheWarning, "");

  for (int round = 0; round < 3; ++round) {
    const size_t before = m_poster.Events().size();
    ASSERT_EQ(RunScan(settings), SCAN_OK);
    Clean(before, served, read);
    EXPECT_EQ(served, size_t(kFiles));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(m_scan->EngineDescription().fromCache, uint64_t(kFiles));
    const std::vector<ScanStatistics> stats = m_poster.Statistics();
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats.back().objects, uint32_t(kFiles + 1));  // served files count as scanned
    EXPECT_EQ(stats.back().infected, 1u);                  // the test file is read every time
  }
}

// A reload that changes a size limit during a scan: the objects under the new
// options are read, not served (their verdicts were given under others).
TEST_F(ParallelCacheScanTest, ObjectsAfterAReloadThatChangesASizeLimitAreRead) {
  const int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) WriteFile("tree/f" + std::to_string(i), "clean " + std::to_string(i));
  ScanSettings settings = SettingsFor({Path("tree")});
  settings.threads = 1;
  settings.cacheFile = Path("cache.db").string();
  ASSERT_EQ(RunScan(settings), SCAN_OK);

  ScanSettings reloaded = settings;
  reloaded.maxFileSize = 1 << 20;  // larger than every file: the files are still scanned whole
  const std::vector<uint8_t> data = EncodeScanSettings(reloaded);
  int starts = 0;
  m_poster.onEvent = [&](const ScanEventRecord& event) {
    if (event.code == SCAN_EV_START_SCAN_OBJECT && ++starts == 3) {
      EXPECT_EQ(m_scan->Reload(data.data(), uint32_t(data.size())), SCAN_OK);
    }
  };
  const size_t before = m_poster.Events().size();
  ASSERT_EQ(RunScan(settings), SCAN_OK);
  m_poster.onEvent = nullptr;
  size_t served = 0, read = 0;
  Clean(before, served, read);
  EXPECT_EQ(served + read, size_t(kFiles));
  EXPECT_GE(served, 1u);
  EXPECT_LE(served, 4u);
  EXPECT_GE(read, size_t(kFiles - 4));
}

}  // namespace
