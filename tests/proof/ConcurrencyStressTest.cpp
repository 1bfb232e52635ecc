// Concurrency stress, bounded in count: host threads drive several task
// instances while framework threads deliver events, statistics and user
// requests to them; SetState runs from a host thread and a message thread at
// once; trace sessions open and close while other threads trace. Nothing may
// crash, deadlock or leak, and every state the host receives is one that was
// set. These tests carry the CTest label "concurrency" (ThreadSanitizer leg).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "hostsim/hv_remote/HVControl.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Trace.h"
#include "runtime/TraceSession.h"
#include "tests/proof/ProofRuntime.h"
#include "tests/proof/ProofSupport.h"

namespace {

typedef std::map<unsigned long, int> StateCounts;

// Records, per instance, how often each state arrived; answers every command
// with a fixed reply.
class StateCountingSink : public RGCHostSink {
 public:
  void OnStatus(RGCTaskInstance* instance, unsigned long state) override {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_states[instance][state];
  }
  bool OnCustomCommand(RGCTaskInstance* instance, const uint8_t* buffer, unsigned long size,
                       unsigned long, std::vector<uint8_t>& reply) override {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_commands[instance];
    reply = CommandBytes(0x1000, Bytes{1, 0, 0, 0});
    return size >= 4 && LittleEndian32(buffer) >= 0x1000;  // requests get an answer
  }
  void OnStatistics(RGCTaskInstance* instance, const uint8_t*, unsigned long) override {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_statistics[instance];
  }
  StateCounts States(RGCTaskInstance* instance) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_states[instance];
  }
  int Commands(RGCTaskInstance* instance) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_commands[instance];
  }
  int Statistics(RGCTaskInstance* instance) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_statistics[instance];
  }

 private:
  std::mutex m_lock;
  std::map<RGCTaskInstance*, StateCounts> m_states;
  std::map<RGCTaskInstance*, int> m_commands;
  std::map<RGCTaskInstance*, int> m_statistics;
};

// The states one instance was set to, counted as the operations and events
// that set them completed.
class ExpectedStates {
 public:
  void Add(unsigned long state) {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_counts[state];
  }
  StateCounts Counts() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_counts;
  }

 private:
  std::mutex m_lock;
  StateCounts m_counts;
};

struct Driven {
  RGCTaskInstance* instance = nullptr;
  hOBJECT scanTask = nullptr;
  ExpectedStates expected;
  std::atomic<int> commandsExpected{0};
  std::atomic<int> statisticsExpected{0};
};

class ConcurrencyStress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.Loaded()) << rig.Host().Error();
    RGCSetHostSink(&sink);
  }
  ComponentRig rig;
  StateCountingSink sink;
};

TEST_F(ConcurrencyStress, HostAndFrameworkThreadsDriveSeveralInstances) {
  constexpr int kInstances = 3;
  constexpr int kHostThreads = 4;
  constexpr int kPosterThreads = 3;
  constexpr int kRounds = 100;
  long liveBefore = HVControlHeapLiveBlocks();
  RGCTaskInstance* anchor = rig.Host().Init("anchor");
  ASSERT_NE(anchor, nullptr);
  liveBefore = HVControlHeapLiveBlocks();

  std::vector<Driven> tasks(kInstances);
  for (int i = 0; i < kInstances; ++i) {
    Bytes settings = rig.Settings({104, 3}, "report-" + std::to_string(i) + ".jrn");
    tasks[i].instance = rig.Host().Init("stress");
    ASSERT_NE(tasks[i].instance, nullptr);
    ASSERT_EQ(rig.Host().Start(tasks[i].instance, settings.data()), 1);
    tasks[i].expected.Add(6);
    tasks[i].scanTask = HVControlLastScanTask();
    ASSERT_NE(tasks[i].scanTask, nullptr);
  }
  Bytes reload = rig.Settings({});

  std::vector<std::thread> threads;
  for (int t = 0; t < kHostThreads; ++t) {
    threads.emplace_back([&, t] {
      RGCTaskHost& host = rig.Host();
      for (int round = 0; round < kRounds; ++round) {
        Driven& d = tasks[(t + round) % kInstances];
        switch ((t + round) % 5) {
          case 0:  // a second Start always fails: TS_STARTING, TS_FAILED
            EXPECT_EQ(host.Start(d.instance, reload.data()), 0);
            d.expected.Add(6);
            d.expected.Add(3);
            break;
          case 1:
            host.Pause(d.instance);
            break;
          case 2:
            host.Resume(d.instance);
            break;
          case 3:
            d.expected.Add(9);
            d.expected.Add(host.ReloadSettings(d.instance, reload.data()) == 1 ? 1 : 3);
            break;
          case 4:
            d.expected.Add(7);
            if (host.Stop(d.instance) != 1) d.expected.Add(3);
            break;
        }
      }
    });
  }
  for (int t = 0; t < kPosterThreads; ++t) {
    threads.emplace_back([&, t] {
      Bytes infected = EventBuffer(104, 1, 2, {{1, u"C:\\eicar.com"}, {2, u"x"}});
      Bytes paused = EventBuffer(3, 0, 0, {});
      Bytes resumed = EventBuffer(4, 0, 0, {});
      Bytes stats = {9, 9, 9, 9};
      for (int round = 0; round < kRounds; ++round) {
        Driven& d = tasks[(t + round) % kInstances];
        switch (round % 4) {
          case 0:
            HVControlPostMessage(d.scanTask, kMsgScanEvent, infected.data(), uint32_t(infected.size()));
            ++d.commandsExpected;
            break;
          case 1:  // forwarded and sets TS_PAUSED
            HVControlPostMessage(d.scanTask, kMsgScanEvent, paused.data(), uint32_t(paused.size()));
            ++d.commandsExpected;
            d.expected.Add(5);
            break;
          case 2:  // not forwarded; sets TS_RUNNING
            HVControlPostMessage(d.scanTask, kMsgScanEvent, resumed.data(), uint32_t(resumed.size()));
            d.expected.Add(1);
            HVControlPostMessage(d.scanTask, kMsgStatistics, stats.data(), uint32_t(stats.size()));
            ++d.statisticsExpected;
            break;
          case 3: {
            Bytes content = HVControlPostRequest(d.scanTask, kMsgPasswordRequest, TextBytes("pw?"));
            ++d.commandsExpected;
            EXPECT_EQ(content, (Bytes{1, 0, 0, 0}));
            break;
          }
        }
      }
    });
  }
  // Meanwhile instances come and go through the exports: each opens and
  // closes a trace session while the others' lines are being written.
  std::atomic<int> churned{0};
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      RGCTaskInstance* passing = rig.Host().Init("passing");
      if (passing != nullptr) ++churned;
      rig.Host().Term(passing);
    }
  });
  for (std::thread& thread : threads) thread.join();
  for (Driven& d : tasks) HVControlWaitIdle(d.scanTask);
  EXPECT_EQ(churned.load(), kRounds);

  for (Driven& d : tasks) {
    EXPECT_EQ(sink.States(d.instance), d.expected.Counts());
    EXPECT_EQ(sink.Commands(d.instance), d.commandsExpected.load());
    EXPECT_EQ(sink.Statistics(d.instance), d.statisticsExpected.load());
    rig.Host().Term(d.instance);
  }
  EXPECT_EQ(HVControlHeapLiveBlocks(), liveBefore);
  rig.Host().Term(anchor);

  std::string torn;
  std::vector<std::string> lines = SplitTraceLines(rig.TraceText(), &torn);
  EXPECT_TRUE(torn.empty());
  for (const std::string& line : lines) ASSERT_TRUE(WellFormedTraceLine(line)) << line;
}

TEST_F(ConcurrencyStress, SetStateFromHostThreadAndMessageThreadAtOnce) {
  constexpr int kReloads = 150;
  constexpr int kEvents = 150;
  RGCTaskInstance* instance = rig.Host().Init("states");
  ASSERT_NE(instance, nullptr);
  Bytes settings = rig.Settings({});
  ASSERT_EQ(rig.Host().Start(instance, settings.data()), 1);
  hOBJECT scanTask = HVControlLastScanTask();

  std::atomic<int> reloaded{0};
  std::thread host([&] {
    for (int i = 0; i < kReloads; ++i)
      if (rig.Host().ReloadSettings(instance, settings.data()) == 1) ++reloaded;
  });
  std::thread messages([&] {
    Bytes paused = EventBuffer(3, 0, 0, {});
    Bytes finished = EventBuffer(2, 0, 0, {});
    for (int i = 0; i < kEvents; ++i) {
      const Bytes& event = i % 2 == 0 ? paused : finished;
      HVControlPostMessage(scanTask, kMsgScanEvent, event.data(), uint32_t(event.size()));
    }
  });
  host.join();
  messages.join();
  HVControlWaitIdle(scanTask);

  ASSERT_EQ(reloaded.load(), kReloads);
  StateCounts expected = {{6, 1}, {9, kReloads}, {1, kReloads}, {5, kEvents / 2}, {2, kEvents / 2}};
  EXPECT_EQ(sink.States(instance), expected);
  rig.Host().Term(instance);
}

// The runtime itself: sessions opened and closed on some threads while other
// threads trace. The test holds its own heap reference so that tracing is
// allowed all along, as the component's instances do.
TEST_F(ConcurrencyStress, TraceSessionsOpenAndCloseWhileOthersTrace) {
  ProofRuntimeSetUp();
  hOBJECT root = nullptr;
  ASSERT_GE(HVGetRoot(&root), 0);
  HeapAcquire(root);
  TraceSessionOpen(257);  // keeps the level set for the tracing threads

  constexpr int kOpeners = 2;
  constexpr int kTracers = 3;
  constexpr int kCycles = 60;
  constexpr int kLines = 300;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kOpeners; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCycles; ++i) {
        try {
          TraceSessionOpen(257);
          TraceSessionClose();
        } catch (...) {
          failed = true;
        }
      }
    });
  }
  // A line may be dropped only by a call that waited out the mutex's 1000 ms
  // (possible on a heavily loaded machine); such calls are counted.
  std::atomic<int> timedOut{0};
  for (int t = 0; t < kTracers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        try {
          const auto start = std::chrono::steady_clock::now();
          if (TraceEnabled(1)) Trace(1, QV_W("PROOF"), QV_W("tracer %d line %d\n"), t, i);
          if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(990)) ++timedOut;
        } catch (...) {
          failed = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  TraceSessionClose();
  HeapRelease();
  EXPECT_FALSE(failed.load());

  std::string torn;
  std::vector<std::string> lines = SplitTraceLines(ReadWholeFile(rig.TraceFile()), &torn);
  EXPECT_TRUE(torn.empty());
  for (const std::string& line : lines) ASSERT_TRUE(WellFormedTraceLine(line)) << line;
  // The session of the test itself stayed open, so no line was lost but for
  // the calls that timed out on the mutex, and none was written twice.
  const size_t written = CountContaining(lines, "PROOF : tracer ");
  EXPECT_LE(written, size_t(kTracers * kLines));
  EXPECT_GE(written + size_t(timedOut.load()), size_t(kTracers * kLines));
}

// The last close racing the tracers: sessions go from none to one and back
// again and again while other threads trace, so that the trace file and the
// mutex are opened and released under running Trace calls. Lines traced
// while no session is open go to the debugger output only; every line that
// reaches the file is whole.
TEST_F(ConcurrencyStress, LastSessionClosesWhileOthersTrace) {
  ProofRuntimeSetUp();
  hOBJECT root = nullptr;
  ASSERT_GE(HVGetRoot(&root), 0);
  HeapAcquire(root);
  // One open and close first: the level read then stays for the tracers.
  TraceSessionOpen(257);
  TraceSessionClose();
  ASSERT_EQ(TraceEnabled(1), 1);

  constexpr int kCycles = 80;
  constexpr int kTracers = 3;
  constexpr int kLines = 400;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kCycles; ++i) {
      try {
        TraceSessionOpen(257);
        TraceSessionClose();
      } catch (...) {
        failed = true;
      }
    }
  });
  for (int t = 0; t < kTracers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        try {
          if (TraceEnabled(1)) Trace(1, QV_W("PROOF"), QV_W("racer %d line %d\n"), t, i);
        } catch (...) {
          failed = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  HeapRelease();
  EXPECT_FALSE(failed.load());

  std::string torn;
  std::vector<std::string> lines = SplitTraceLines(ReadWholeFile(rig.TraceFile()), &torn);
  EXPECT_TRUE(torn.empty());
  for (const std::string& line : lines) ASSERT_TRUE(WellFormedTraceLine(line)) << line;
  EXPECT_LE(CountContaining(lines, "PROOF : racer "), size_t(kTracers * kLines));
  // Every session that opened while no other was open wrote its banner.
  EXPECT_GE(CountContaining(lines, "  START_SESSION : "), 1u);
}

}  // namespace
