// The scan job with several scan threads and with the libclamav engine:
// every object's events in order and each object once, questions that wait
// for their answer while the other threads go on, pause and stop across the
// threads, and each engine outcome as its event.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "scanner/engines/Signatures.h"
#include "tests/scanner/ScanFixture.h"
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>

#include "tests/scanner/ScanCorpus.h"
#endif

namespace fs = std::filesystem;

namespace {

using Codes = std::vector<uint32_t>;

class ParallelScanTest : public ScanFixture {
 protected:
  ScanSettings Threaded(size_t threads) {
    ScanSettings settings = SettingsFor({Path("tree")});
    settings.threads = uint32_t(threads);
    return settings;
  }
};

TEST_F(ParallelScanTest, EveryObjectIsScannedOnceWithItsEventsInOrder) {
  const int files = 120;
  std::set<std::string> infected;
  for (int i = 0; i < files; ++i) {
    const std::string name = "tree/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    if (i % 10 == 3) {
      infected.insert(PathKey(WriteTestVirus(name)));
    } else {
      WriteFile(name, std::string(size_t(100 + i * 997 % 70000), 'x'));
    }
  }
  for (size_t threads : {size_t(1), size_t(4), size_t(16)}) {
    RecordingPoster poster;
    poster.answers[SCAN_MSG_ASK_DISINFECT] = SCAN_ACTION_SKIP;
    {
      ScanJob scan(poster);
      std::vector<uint8_t> data = EncodeScanSettings(Threaded(threads));
      ASSERT_EQ(scan.Start(data.data(), uint32_t(data.size())), SCAN_OK);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (scan.Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_FALSE(scan.Running());
    }
    const RecordingPoster& m_poster = poster;

    Codes codes = m_poster.Codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes.front(), uint32_t(SCAN_EV_TASK_STARTED)) << threads;
    EXPECT_EQ(codes.back(), uint32_t(SCAN_EV_TASK_FINISHED)) << threads;
    std::set<uint32_t> numbers;
    for (const ScanEventRecord& e : m_poster.Events()) {
      if (e.code == SCAN_EV_START_SCAN_OBJECT) numbers.insert(e.param1);
    }
    EXPECT_EQ(numbers.size(), size_t(files)) << "each object has its own number";
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), uint32_t(files));
    for (int i = 0; i < files; ++i) {
      const fs::path path = Path("tree/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
      const bool bad = infected.count(PathKey(path)) != 0;
      EXPECT_EQ(m_poster.CodesFor(path),
                (Codes{SCAN_EV_START_SCAN_OBJECT, bad ? SCAN_EV_INFECTED : SCAN_EV_OK}))
          << path << " with " << threads << " threads";
    }
    EXPECT_EQ(codes.size(), size_t(2 + 2 * files)) << threads;
    EXPECT_EQ(m_poster.Questions().size(), infected.size()) << threads;
    const ScanStatistics last = m_poster.Statistics().back();
    EXPECT_EQ(last.flags & SCAN_STAT_FINAL, uint32_t(SCAN_STAT_FINAL));
    EXPECT_EQ(last.objects, uint32_t(files)) << threads;
    EXPECT_EQ(last.infected, uint32_t(infected.size())) << threads;
    EXPECT_FALSE(m_poster.Malformed());
  }
}

#if !defined(_WIN32)
// The number every event carries counts the files begun: links and entries
// that are no regular file get no number of their own, they carry the count
// so far; the files are 1..N, and the end of the task carries N.
TEST_F(ParallelScanTest, ObjectNumbersCountOnlyTheFilesBegun) {
  const int files = 30;
  for (int i = 0; i < files; ++i) WriteFile("tree/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "data");
  std::error_code ec;
  int others = 0;
  for (int i = 0; i < 6; ++i) {
    fs::create_symlink(Path("tree/d0/f0"), Path("tree/d" + std::to_string(i % 3) + "/link" + std::to_string(i)), ec);
    if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
    ++others;
  }
  if (mkfifo(Path("tree/d1/fifo").c_str(), 0600) == 0) ++others;
  for (size_t threads : {size_t(1), size_t(4)}) {
    SCOPED_TRACE(threads);
    RecordingPoster poster;
    {
      ScanJob scan(poster);
      std::vector<uint8_t> data = EncodeScanSettings(Threaded(threads));
      ASSERT_EQ(scan.Start(data.data(), uint32_t(data.size())), SCAN_OK);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (scan.Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_FALSE(scan.Running());
    }
    const RecordingPoster& m_poster = poster;
    std::multiset<uint32_t> numbers;
    int notProcessed = 0;
    for (const ScanEventRecord& e : m_poster.Events()) {
      EXPECT_LE(e.param1, uint32_t(files)) << e.code;
      if (e.code == SCAN_EV_START_SCAN_OBJECT) numbers.insert(e.param1);
      if (e.code == SCAN_EV_NOT_PROCESSED) ++notProcessed;
      if (e.code == SCAN_EV_TASK_FINISHED) {
        EXPECT_EQ(e.param1, uint32_t(files));
      }
    }
    std::multiset<uint32_t> expected;
    for (int i = 1; i <= files; ++i) expected.insert(uint32_t(i));
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(notProcessed, others);
    EXPECT_EQ(m_poster.Statistics().back().objects, uint32_t(files));
    EXPECT_EQ(m_poster.Statistics().back().notProcessed, uint32_t(others));
  }
}
#endif

// Every block an engine reads is counted once in the statistics, whatever the
// number of threads adding to it at once (the ThreadSanitizer leg runs this
// too): the last statistics hold the sum of the file sizes.
TEST_F(ParallelScanTest, TheBytesReadAddUpOverEveryThread) {
  uint64_t total = 0;
  for (int i = 0; i < 48; ++i) {
    const size_t size = size_t(3 * 64 * 1024 + 123 * i);
    WriteFile("tree/d" + std::to_string(i % 5) + "/f" + std::to_string(i), std::string(size, char('a' + i % 26)));
    total += size;
  }
  for (size_t threads : {size_t(1), size_t(8)}) {
    SCOPED_TRACE(threads);
    RecordingPoster poster;
    {
      ScanJob scan(poster);
      std::vector<uint8_t> data = EncodeScanSettings(Threaded(threads));
      ASSERT_EQ(scan.Start(data.data(), uint32_t(data.size())), SCAN_OK);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (scan.Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_FALSE(scan.Running());
    }
    const ScanStatistics last = poster.Statistics().back();
    EXPECT_EQ(last.flags & SCAN_STAT_FINAL, uint32_t(SCAN_STAT_FINAL));
    EXPECT_EQ(last.objects, 48u);
    EXPECT_EQ(last.bytes, total);
  }
}

// The first question is answered only once every clean file has been
// scanned (or after a bound): with two threads the other thread scans them
// all meanwhile.
class HoldingPoster : public RecordingPoster {
 public:
  std::function<bool()> release;
  bool released = false;
  std::vector<uint8_t> Ask(uint32_t msgId, const std::vector<uint8_t>& question) override {
    if (!m_asked) {
      m_asked = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(released = release()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return RecordingPoster::Ask(msgId, question);
  }

 private:
  bool m_asked = false;
};

TEST(ParallelScanQuestions, AQuestionWaitsForItsAnswerWhileTheOtherThreadsGoOn) {
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("qv-ask-" + std::to_string(random()));
  fs::create_directories(root / "tree");
  std::ofstream(root / "tree" / "a-virus.com", std::ios::binary) << TestVirusString();
  std::vector<fs::path> clean;
  for (int i = 0; i < 30; ++i) {
    clean.push_back(root / "tree" / ("clean" + std::to_string(i) + ".txt"));
    std::ofstream(clean.back()) << "clean " << i;
  }
  HoldingPoster poster;
  poster.answers[SCAN_MSG_ASK_DISINFECT] = SCAN_ACTION_SKIP;
  poster.release = [&] {
    for (const fs::path& path : clean) {
      Codes codes = poster.CodesFor(path);
      if (codes.size() != 2) return false;
    }
    return true;
  };
  {
    ScanJob scan(poster);
    ScanSettings settings;
    settings.roots = {(root / "tree").u8string()};
    settings.threads = 2;
    std::vector<uint8_t> data = EncodeScanSettings(settings);
    ASSERT_EQ(scan.Start(data.data(), uint32_t(data.size())), SCAN_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (scan.Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(scan.Running());
  }
  EXPECT_TRUE(poster.released) << "the other thread did not scan on while the question waited";
  EXPECT_EQ(poster.Questions().size(), 1u);
  EXPECT_EQ(poster.Codes().back(), uint32_t(SCAN_EV_TASK_FINISHED));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Pause and stop on one scan thread and on several: the same handshake, the
// same events, whatever the number of threads.
struct ThreadControlCase {
  const char* name;
  size_t threads;
  int files;
  uint32_t controlAt;   // the object whose start asks for the pause or the stop
  int holdPausedMs;     // how long the pause is held before the resume
  bool pauseFollowsStart;  // one thread: the pause comes right after the object's start
  long maxBegunAfterStop;  // objects begun in all: at most one per thread after the stop
};

class ScanThreadControlTest : public ParallelScanTest,
                              public ::testing::WithParamInterface<ThreadControlCase> {};

TEST_P(ScanThreadControlTest, PauseHaltsEveryThreadUntilTheResume) {
  const ThreadControlCase& c = GetParam();
  const int files = c.files;
  for (int i = 0; i < files; ++i) WriteFile("tree/f" + std::to_string(i) + ".txt", "data");
  std::atomic<bool> paused{false};
  std::atomic<int> eventsWhilePaused{0};
  std::atomic<bool> asked{false};
  std::atomic<bool> pausedSeen{false};
  std::atomic<int> begunAfterAsk{0};
  std::atomic<bool> pauseAsked{false};
  m_poster.onEvent = [&](const ScanEventRecord& e) {
    if (e.code == SCAN_EV_TASK_PAUSED) {
      pausedSeen = true;
      paused = true;
      // Let the other threads show whether they halted.
      if (c.holdPausedMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.holdPausedMs));
      paused = false;
      EXPECT_EQ(m_scan->Resume(), SCAN_OK);
      return;
    }
    if (paused && e.code != SCAN_EV_TASK_RESUMED) ++eventsWhilePaused;
    // An object numbered after the one that asks is held until the pause has
    // been asked: else, while the asking thread is yet to call Pause, the
    // others could rightly begin any number of objects before it.
    if (e.code == SCAN_EV_START_SCAN_OBJECT && e.param1 > c.controlAt) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!pauseAsked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(pauseAsked) << "object " << e.param1 << " began, and object " << c.controlAt
                              << " never did";
    }
    // Objects begun once the pause was asked (Pause has returned, or one held
    // above), before it took hold: only those the other threads had already
    // taken (at most one each).
    if (e.code == SCAN_EV_START_SCAN_OBJECT && pauseAsked && !pausedSeen) ++begunAfterAsk;
    if (e.code == SCAN_EV_START_SCAN_OBJECT && e.param1 == c.controlAt && !asked.exchange(true)) {
      EXPECT_EQ(m_scan->Pause(), SCAN_OK);
      pauseAsked = true;
      // Time for the other threads to show whether they begin new objects.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

  ASSERT_EQ(RunScan(Threaded(c.threads)), SCAN_OK);

  EXPECT_EQ(eventsWhilePaused, 0);
  EXPECT_LE(begunAfterAsk, int(c.threads) - 1);
  Codes codes = m_poster.Codes();
  auto pausedAt = std::find(codes.begin(), codes.end(), uint32_t(SCAN_EV_TASK_PAUSED));
  ASSERT_NE(pausedAt, codes.end());
  ASSERT_NE(pausedAt + 1, codes.end());
  EXPECT_EQ(*(pausedAt + 1), uint32_t(SCAN_EV_TASK_RESUMED));
  if (c.pauseFollowsStart) {
    ASSERT_NE(pausedAt, codes.begin());
    EXPECT_EQ(*(pausedAt - 1), uint32_t(SCAN_EV_START_SCAN_OBJECT));
  }
  EXPECT_EQ(codes.back(), uint32_t(SCAN_EV_TASK_FINISHED));
  EXPECT_EQ(m_poster.Statistics().back().objects, uint32_t(files));
}

// Once a pause is asked no thread takes another object. The pause is asked
// while every other thread is between two objects (held in the report of its
// last one's end): none of them begins an object before "paused".
TEST_F(ParallelScanTest, NoThreadBeginsANewObjectOnceAPauseIsAsked) {
  const int files = 200;
  const int threads = 4;
  for (int i = 0; i < files; ++i) WriteFile("tree/f" + std::to_string(i), "data");
  std::mutex lock;
  std::condition_variable changed;
  bool haveAsker = false;
  bool asked = false;
  bool pausedSeen = false;
  int heldBetween = 0;
  int begunAfterAsk = 0;
  std::thread::id asker;
  const auto limit = std::chrono::seconds(10);
  m_poster.onEvent = [&](const ScanEventRecord& e) {
    std::unique_lock<std::mutex> hold(lock);
    if (e.code == SCAN_EV_TASK_PAUSED) {
      pausedSeen = true;
      hold.unlock();
      EXPECT_EQ(m_scan->Resume(), SCAN_OK);
      return;
    }
    if (e.code == SCAN_EV_START_SCAN_OBJECT && asked && !pausedSeen) ++begunAfterAsk;
    if (e.code == SCAN_EV_START_SCAN_OBJECT && e.param1 == 10 && !haveAsker) {
      haveAsker = true;
      asker = std::this_thread::get_id();
      changed.notify_all();
      EXPECT_TRUE(changed.wait_for(hold, limit, [&] { return heldBetween == threads - 1; }))
          << heldBetween << " of the other threads came between two objects";
      hold.unlock();
      EXPECT_EQ(m_scan->Pause(), SCAN_OK);
      hold.lock();
      asked = true;
      changed.notify_all();
      return;
    }
    if (e.code == SCAN_EV_OK && haveAsker && !asked && std::this_thread::get_id() != asker) {
      ++heldBetween;
      changed.notify_all();
      changed.wait_for(hold, limit, [&] { return asked; });
    }
  };
  ASSERT_EQ(RunScan(Threaded(size_t(threads))), SCAN_OK);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_TRUE(pausedSeen);
  EXPECT_EQ(begunAfterAsk, 0);
  EXPECT_EQ(m_poster.Statistics().back().objects, uint32_t(files));
}

TEST_P(ScanThreadControlTest, StopEndsEveryThreadAndNothingFollowsTaskStopped) {
  const ThreadControlCase& c = GetParam();
  for (int i = 0; i < c.files; ++i) WriteFile("tree/f" + std::to_string(i) + ".txt", "data");
  std::atomic<bool> asked{false};
  std::atomic<bool> stopAsked{false};
  m_poster.onEvent = [&](const ScanEventRecord& e) {
    if (e.code != SCAN_EV_START_SCAN_OBJECT) return;
    if (e.param1 == c.controlAt && !asked.exchange(true)) {
      EXPECT_EQ(m_scan->Stop(), SCAN_OK);
      stopAsked = true;
      return;
    }
    // An object numbered after the one that asks is held until the stop has
    // been asked: else, while the asking thread is yet to call Stop, the
    // others could rightly begin any number of objects before it.
    if (e.param1 > c.controlAt) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!stopAsked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(stopAsked) << "object " << e.param1 << " began, and object " << c.controlAt
                             << " never did";
    }
  };

  ASSERT_EQ(RunScan(Threaded(c.threads)), SCAN_OK);

  Codes codes = m_poster.Codes();
  EXPECT_EQ(codes.back(), uint32_t(SCAN_EV_TASK_STOPPED));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t(SCAN_EV_TASK_FINISHED)), 0);
  // Every object up to the one that asked was begun; after the stop, at most
  // one more per thread (none with one thread).
  const long begun = long(std::count(codes.begin(), codes.end(), uint32_t(SCAN_EV_START_SCAN_OBJECT)));
  EXPECT_GE(begun, long(c.controlAt));
  EXPECT_LE(begun, c.maxBegunAfterStop);
  EXPECT_EQ(m_poster.Statistics().back().flags & SCAN_STAT_FINAL, uint32_t(SCAN_STAT_FINAL));
  EXPECT_EQ(m_scan->Stop(), SCAN_E_NOT_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(
    ThreadCounts, ScanThreadControlTest,
    ::testing::Values(ThreadControlCase{"OneThread", 1, 6, 2, 0, true, 2},
                      ThreadControlCase{"FourThreads", 4, 60, 10, 30, false, 10 + 4},
                      // One folder deep enough that the threads take its
                      // entries several at a time.
                      ThreadControlCase{"FourThreadsOneDeepFolder", 4, 600, 150, 30, false, 150 + 4}),
    [](const ::testing::TestParamInfo<ThreadControlCase>& info) { return std::string(info.param.name); });

#if !defined(_WIN32)

// Each entry waiting for a scan thread keeps its folder open: a tree of small
// folders scanned slowly must not use up the process's descriptors.
TEST_F(ParallelScanTest, ATreeOfSmallFoldersScannedSlowlyKeepsFewFoldersOpen) {
  const int folders = 600;
  for (int i = 0; i < folders; ++i) WriteFile("tree/d" + std::to_string(i) + "/f.txt", "data");
  int open = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open;
  }
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for what is open now and what the scan itself needs (its threads'
  // files, the walk's own folders, the queued entries' folders), far less
  // than the folders of the tree.
  struct rlimit tight = saved;
  tight.rlim_cur = rlim_t(open + 150);
  ASSERT_LT(tight.rlim_cur, rlim_t(folders));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  ScanSettings settings = Threaded(4);
  settings.objectDelayMs = 1;
  const int32_t started = RunScan(settings);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(started, SCAN_OK);
  const ScanStatistics last = m_poster.Statistics().back();
  EXPECT_EQ(last.errors, 0u);
  EXPECT_EQ(last.objects, uint32_t(folders));
  EXPECT_EQ(m_poster.Codes().back(), uint32_t(SCAN_EV_TASK_FINISHED));
}

#endif

TEST_F(ParallelScanTest, QuarantinesFromManyThreadsAtOnceKeepEveryFile) {
  const int copies = 12;
  for (int i = 0; i < copies; ++i) WriteTestVirus("tree/d" + std::to_string(i) + "/eicar.com");
  const fs::path quarantine = Path("q");
  m_poster.answers = {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_QUARANTINE},
                      {SCAN_MSG_ASK_DELETE, SCAN_ACTION_QUARANTINE}};
  ScanSettings settings = Threaded(6);
  settings.quarantineDir = quarantine.u8string();

  ASSERT_EQ(RunScan(settings), SCAN_OK);

  std::set<std::string> kept;
  for (const auto& entry : fs::directory_iterator(quarantine)) {
    kept.insert(entry.path().filename().u8string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, TestVirusString()) << entry.path();
  }
  EXPECT_EQ(kept.size(), size_t(copies));
  EXPECT_EQ(kept.count("eicar.com"), 1u);
  EXPECT_EQ(m_poster.Statistics().back().quarantined, uint32_t(copies));
  for (int i = 0; i < copies; ++i) EXPECT_FALSE(fs::exists(Path("tree/d" + std::to_string(i) + "/eicar.com")));
}

TEST_F(ParallelScanTest, OldSettingsScanWithOneThreadAndTheBuiltInEngine) {
  WriteTestVirus("tree/eicar.com");
  ASSERT_EQ(RunScan(SettingsFor({Path("tree")})), SCAN_OK);
  EXPECT_EQ(m_scan->EngineText(), "built-in, 1 signature");
  ASSERT_EQ(m_poster.Questions().size(), 1u);
  EXPECT_EQ(m_poster.Questions()[0].msgId, uint32_t(SCAN_MSG_ASK_DISINFECT));
}

// The engine as hosts are told of it, in one piece: what scanned, or why
// nothing could.
TEST_F(ParallelScanTest, TheEngineIsDescribedInOnePiece) {
  EXPECT_TRUE(m_scan->EngineDescription().text.empty());  // no start yet
  WriteTestVirus("tree/eicar.com");
  ASSERT_EQ(RunScan(SettingsFor({Path("tree")})), SCAN_OK);
  EngineReport made = m_scan->EngineDescription();
  EXPECT_EQ(made.text, "built-in, 1 signature");
  EXPECT_EQ(made.name, "built-in");
  EXPECT_EQ(made.signatures, 1u);
  EXPECT_EQ(made.scanThreads, 1u);
  EXPECT_TRUE(made.error.empty());

  ScanSettings unknown = Threaded(2);
  unknown.engine = 77;
  EXPECT_EQ(RunScan(unknown), SCAN_E_ENGINE);
  EngineReport refused = m_scan->EngineDescription();
  EXPECT_NE(refused.error.find("unknown scan engine 77"), std::string::npos) << refused.error;
  EXPECT_TRUE(refused.text.empty());
  EXPECT_TRUE(refused.name.empty());
  EXPECT_EQ(refused.signatures, 0u);
}

#if defined(_WIN32)

TEST_F(ParallelScanTest, ThisBuildHasOnlyTheBuiltInEngine) {
  WriteTestVirus("tree/eicar.com");
  for (uint32_t engine : {uint32_t(SCAN_ENGINE_CLAMAV), uint32_t(SCAN_ENGINE_AUTO)}) {
    ScanSettings settings = Threaded(2);
    settings.engine = engine;
    if (engine == SCAN_ENGINE_AUTO) settings.databases = {Path("db").u8string()};
    EXPECT_EQ(RunScan(settings), SCAN_E_ENGINE);
    EXPECT_NE(m_scan->EngineError().find("libclamav is not part of this build"), std::string::npos)
        << m_scan->EngineError();
    EXPECT_TRUE(m_poster.Codes().empty());
  }
  ScanSettings automatic = Threaded(2);
  automatic.engine = SCAN_ENGINE_AUTO;
  ASSERT_EQ(RunScan(automatic), SCAN_OK);
  EXPECT_EQ(m_scan->EngineText(), "built-in, 1 signature");
  EXPECT_EQ(m_poster.Statistics().back().infected, 1u);
}

#else

TEST_F(ParallelScanTest, AnEngineThatCannotBeMadeFailsTheStartBeforeAnythingIsPosted) {
  WriteFile("tree/a.txt", "a");
  struct Case {
    uint32_t engine;
    std::string database;
    const char* reason;
  } cases[] = {
      {SCAN_ENGINE_CLAMAV, Path("no-such.ndb").u8string(), "No such file or directory"},
      {SCAN_ENGINE_AUTO, Path("tree/a.txt").u8string(), "holds no signatures"},
      {SCAN_ENGINE_BUILT_IN, Path("tree/a.txt").u8string(), "takes no signature database"},
      {77, std::string(), "unknown scan engine 77"},
  };
  for (const Case& c : cases) {
    ScanSettings settings = Threaded(2);
    settings.engine = c.engine;
    if (!c.database.empty()) settings.databases = {c.database};
    EXPECT_EQ(RunScan(settings), SCAN_E_ENGINE) << c.reason;
    EXPECT_NE(m_scan->EngineError().find(c.reason), std::string::npos) << m_scan->EngineError();
    if (!c.database.empty() && c.engine != SCAN_ENGINE_BUILT_IN) {
      EXPECT_NE(m_scan->EngineError().find(c.database), std::string::npos) << m_scan->EngineError();
    }
    EXPECT_TRUE(m_poster.Codes().empty());
    EXPECT_FALSE(m_scan->Running());
  }
}

class ClamScanTest : public ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    std::string error;
    if (!MakeScanCorpus(m_root / "made", m_made, error)) GTEST_SKIP() << error;
  }
  ScanSettings ClamSettings(uint32_t flags) {
    ScanSettings settings = SettingsFor({m_made.corpus});
    settings.threads = 3;
    settings.engine = SCAN_ENGINE_CLAMAV;
    settings.databases = {m_made.database.u8string()};
    settings.engineFlags = flags;
    return settings;
  }
  fs::path In(const char* file) { return m_made.corpus / file; }
  ScanCorpus m_made;
};

TEST_F(ClamScanTest, EachEngineOutcomeIsPostedAsItsEvent) {
  m_poster.answers[SCAN_MSG_ASK_DELETE] = SCAN_ACTION_SKIP;
  ASSERT_EQ(RunScan(ClamSettings(SCAN_ENGINE_FLAG_ALERT_ENCRYPTED)), SCAN_OK);
  const uint32_t S = SCAN_EV_START_SCAN_OBJECT, A = SCAN_EV_ARCHIVE;
  const struct {
    const char* file;
    Codes codes;
  } cases[] = {
      {"plain.com", {S, SCAN_EV_INFECTED}},
      {"large/offset.bin", {S, SCAN_EV_INFECTED}},
      {"hashed.dat", {S, SCAN_EV_INFECTED}},
      {"archives/member.zip", {S, A, A, SCAN_EV_INFECTED}},
      {"archives/nested.tar.gz", {S, A, A, A, A, SCAN_EV_INFECTED}},
      {"archives/locked.zip", {S, SCAN_EV_PASSWORD_PROTECTED}},
      {"archives/truncated.zip", {S, SCAN_EV_CORRUPTED}},
      // A broken executable is no threat and no event of its own unless its
      // alert is asked for, as with clamscan.
      {"broken/broken.exe", {S, SCAN_EV_OK}},
      {"docs/locked.pdf", {S, SCAN_EV_ENCRYPTED}},
      {"docs/suspicious.txt", {S, SCAN_EV_SUSPICION}},
      {"clean/notes.txt", {S, SCAN_EV_OK}},
  };
  for (const auto& c : cases) EXPECT_EQ(m_poster.CodesFor(In(c.file)), c.codes) << c.file;
  Codes deep = m_poster.CodesFor(In("archives/deep.zip"));
  ASSERT_GE(deep.size(), 3u);
  EXPECT_EQ(deep.back(), uint32_t(SCAN_EV_NOT_PROCESSED));

  // Names and members are in item 2, members with their depth.
  std::vector<std::string> members;
  for (const ScanEventRecord& e : m_poster.Events()) {
    if (e.items.size() < 3) continue;
    const std::string path = Utf16ToUtf8(e.items[0].text);
    const std::string detail = Utf16ToUtf8(e.items[2].text);
    if (path == In("archives/nested.tar.gz").u8string() && e.code == SCAN_EV_ARCHIVE) {
      members.push_back(std::to_string(e.items[2].value) + " " + detail);
    }
    if (e.code == SCAN_EV_PASSWORD_PROTECTED) {
      EXPECT_EQ(detail, "Heuristics.Encrypted.Zip");
    }
    if (e.code == SCAN_EV_INFECTED && path == In("hashed.dat").u8string()) {
      EXPECT_EQ(detail, "QV.Test.Hash.UNOFFICIAL");
    }
  }
  EXPECT_EQ(members, (std::vector<std::string>{"1 [POSIX_TAR]", "2 inner/member.zip",
                                               "3 inner/member.zip/readme.txt",
                                               "3 inner/member.zip/eicar.com"}));
  // libclamav cannot disinfect: each threat is one question, about deletion.
  std::set<std::string> asked;
  for (const RecordingPoster::Question& q : m_poster.Questions()) {
    EXPECT_EQ(q.msgId, uint32_t(SCAN_MSG_ASK_DELETE));
    asked.insert(Utf16ToUtf8(q.question.path));
  }
  EXPECT_EQ(asked.size(), 8u);
  const ScanStatistics last = m_poster.Statistics().back();
  EXPECT_EQ(last.infected, 8u);
  EXPECT_EQ(last.notProcessed, 1u);
  EXPECT_EQ(last.errors, 0u);
  EXPECT_EQ(m_scan->EngineText().compare(0, 10, "libclamav "), 0);
}

TEST_F(ClamScanTest, WithoutTheEncryptedAlertALockedArchiveIsNotFound) {
  ASSERT_EQ(RunScan(ClamSettings(0)), SCAN_OK);
  EXPECT_EQ(m_poster.CodesFor(In("archives/locked.zip")),
            (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_OK}));
  EXPECT_EQ(m_poster.CodesFor(In("docs/locked.pdf")), (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_OK}));
  EXPECT_EQ(m_poster.Statistics().back().infected, 6u);
}

TEST_F(ClamScanTest, DeleteRemovesTheDetectedFileOnly) {
  m_poster.answers[SCAN_MSG_ASK_DELETE] = SCAN_ACTION_DELETE;
  ASSERT_EQ(RunScan(ClamSettings(0)), SCAN_OK);
  EXPECT_FALSE(fs::exists(In("plain.com")));
  EXPECT_FALSE(fs::exists(In("archives/member.zip")));
  EXPECT_TRUE(fs::exists(In("clean/notes.txt")));
  EXPECT_TRUE(fs::exists(In("archives/truncated.zip")));
  EXPECT_EQ(m_poster.CodesFor(In("plain.com")),
            (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_INFECTED, SCAN_EV_DELETED}));
  EXPECT_EQ(m_poster.Statistics().back().deleted, 6u);
}

#endif

}  // namespace
