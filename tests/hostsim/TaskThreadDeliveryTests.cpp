// Messages of a running scan: the scan thread delivers them as jobs of the
// task's framework thread, on itself when that thread has nothing else to do.
// Whatever thread a delivery runs on, a task's deliveries run one at a time and
// in posting order, and waiting for the task or closing a receiver waits for a
// delivery that the scan thread is making.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/Halvic.h"
#include "hostsim/hv_remote/HVControl.h"
#include "hostsim/hv_remote/ScanTaskFailure.h"
#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"

namespace fs = std::filesystem;

namespace {

const uint32_t kTestMsg = 0x7E570001u;  // the test's own posts, numbered in their buffer

struct Seen {
  uint32_t msgId;
  uint32_t value;  // event code, or the test post's number
  std::thread::id thread;
};

// What the receive procedure saw, and what a test wants done inside it.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> seen;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  bool finished = false;
  // Called inside the procedure, after the message is recorded.
  void (*hook)(hOBJECT sender, const Seen& seen) = nullptr;
};

Recorder* g_recorder = nullptr;

uint32_t FirstWord(const void* buffer, const uint32_t* length) {
  if (buffer == nullptr || length == nullptr || *length < 4) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int Receive(hOBJECT, uint32_t, uint32_t msgId, hOBJECT sender, hOBJECT, hOBJECT, void* buffer,
            uint32_t* length) {
  Recorder& r = *g_recorder;
  int now = r.inside.fetch_add(1) + 1;
  int most = r.mostInside.load();
  while (now > most && !r.mostInside.compare_exchange_weak(most, now)) {
  }
  Seen seen{msgId, FirstWord(buffer, length), std::this_thread::get_id()};
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.seen.push_back(seen);
    if (msgId == SCAN_MSG_EVENT && seen.value == SCAN_EV_TASK_FINISHED) r.finished = true;
  }
  r.changed.notify_all();
  if (r.hook != nullptr) r.hook(sender, seen);
  r.inside.fetch_sub(1);
  return 1;
}

class TaskThreadDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVControlReset();
    g_recorder = &m_recorder;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_folder = fs::temp_directory_path() /
               ("qv-task-thread-" + std::string(info->name()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(m_folder / ("file" + std::to_string(i) + ".txt")) << "clean file " << i << "\n";
    }
    ASSERT_EQ(HVGetRoot(&m_root), 0);
    ASSERT_EQ(ObjectCreateQuick(m_root, &m_task, HV_IID_SCAN_TASK, HV_PID_SCAN_TASK, 0), 0);
    ASSERT_EQ(ObjectCreate(m_root, &m_receiver, HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, 0), 0);
    ASSERT_EQ(PropertySetDWord(m_receiver, HV_PROP_RECEIVE_PROC, reinterpret_cast<uintptr_t>(&Receive)),
              0);
    ASSERT_EQ(ObjectCreateDone(m_receiver), 0);
    ASSERT_EQ(RegisterMsgHandler(m_receiver, HV_MSG_CLASS_TASK, 1, m_task, HV_IID_SCAN_TASK,
                                 HV_PID_SCAN_TASK, 0, 0),
              0);
  }

  void TearDown() override {
    if (m_task && HVControlObjectOpen(m_task)) ObjectClose(m_task);  // ends a scan still running
    if (m_receiver && HVControlObjectOpen(m_receiver)) ObjectClose(m_receiver);
    g_recorder = nullptr;
    HVControlReset();
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }

  void StartScan() {
    ScanSettings settings;
    settings.statisticsIntervalMs = 60000;  // the start and final statistics only
    settings.roots = {m_folder.u8string()};
    std::vector<uint8_t> data = EncodeScanSettings(settings);
    ASSERT_EQ(ScanTaskIface(m_task)->TaskStart(m_task, data.data(), uint32_t(data.size())), 0);
  }

  bool WaitForFinish() {
    std::unique_lock<std::mutex> guard(m_recorder.lock);
    return m_recorder.changed.wait_for(guard, std::chrono::seconds(30),
                                       [&] { return m_recorder.finished; });
  }

  std::vector<Seen> SeenSoFar() {
    std::lock_guard<std::mutex> guard(m_recorder.lock);
    return m_recorder.seen;
  }

  // The thread the task's framework thread delivers the test's own posts on.
  std::thread::id FrameworkThreadOfTask() {
    size_t before = SeenSoFar().size();
    uint32_t number = 0;
    HVControlPostMessage(m_task, kTestMsg, &number, 4);
    std::vector<Seen> seen = SeenSoFar();
    EXPECT_EQ(seen.size(), before + 1);
    return seen.empty() ? std::thread::id() : seen.back().thread;
  }

  static constexpr int kFiles = 40;
  Recorder m_recorder;
  fs::path m_folder;
  hOBJECT m_root = nullptr;
  hOBJECT m_task = nullptr;
  hOBJECT m_receiver = nullptr;
};

TEST_F(TaskThreadDeliveryTest, AnIdleTasksScanMessagesAreDeliveredOnTheScanThreadInOrder) {
  std::thread::id framework = FrameworkThreadOfTask();
  StartScan();
  ASSERT_TRUE(WaitForFinish());
  std::vector<Seen> seen = SeenSoFar();
  ASSERT_GT(seen.size(), 1u);
  seen.erase(seen.begin());  // the test's own post
  std::vector<uint32_t> codes;
  std::set<std::thread::id> threads;
  for (const Seen& s : seen) {
    threads.insert(s.thread);
    if (s.msgId == SCAN_MSG_EVENT) codes.push_back(s.value);
  }
  // One thread, neither the test's nor the task's framework thread: the scan's own.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), framework);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  ASSERT_EQ(codes.size(), size_t(2 + 2 * kFiles));
  EXPECT_EQ(codes.front(), uint32_t(SCAN_EV_TASK_STARTED));
  EXPECT_EQ(codes.back(), uint32_t(SCAN_EV_TASK_FINISHED));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(codes[size_t(1 + 2 * i)], uint32_t(SCAN_EV_START_SCAN_OBJECT));
    EXPECT_EQ(codes[size_t(2 + 2 * i)], uint32_t(SCAN_EV_OK));
  }
  EXPECT_EQ(m_recorder.mostInside.load(), 1);
}

// Posts from another thread during the scan: no two deliveries of the task at
// once, every post delivered, the test's posts in their order and the scan's in
// theirs.
void SlowDown(hOBJECT, const Seen&) { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

TEST_F(TaskThreadDeliveryTest, PostsFromAnotherThreadDuringTheScanNeverOverlapItsDeliveries) {
  m_recorder.hook = &SlowDown;
  StartScan();
  const uint32_t kPosts = 200;
  for (uint32_t i = 0; i < kPosts; ++i) {
    if (i % 2 == 0) {
      HVControlPostMessage(m_task, kTestMsg, &i, 4);
    } else {
      HVControlPostMessageAsync(m_task, kTestMsg, &i, 4);
    }
  }
  ASSERT_TRUE(WaitForFinish());
  HVControlWaitIdle(m_task);
  std::vector<Seen> seen = SeenSoFar();
  std::vector<uint32_t> posts, codes;
  for (const Seen& s : seen) {
    if (s.msgId == kTestMsg) posts.push_back(s.value);
    if (s.msgId == SCAN_MSG_EVENT) codes.push_back(s.value);
  }
  ASSERT_EQ(posts.size(), size_t(kPosts));
  for (uint32_t i = 0; i < kPosts; ++i) EXPECT_EQ(posts[i], i);
  ASSERT_EQ(codes.size(), size_t(2 + 2 * kFiles));
  EXPECT_EQ(codes.front(), uint32_t(SCAN_EV_TASK_STARTED));
  EXPECT_EQ(codes.back(), uint32_t(SCAN_EV_TASK_FINISHED));
  EXPECT_EQ(m_recorder.mostInside.load(), 1);
}

// A message posted from inside a delivery that runs on the scan thread is
// queued for the framework thread, and the scan's next message waits for it.
void PostWhileInside(hOBJECT sender, const Seen& seen) {
  if (seen.msgId == SCAN_MSG_EVENT && seen.value == SCAN_EV_START_SCAN_OBJECT) {
    uint32_t number = 1;
    HVControlPostMessageAsync(sender, kTestMsg, &number, 4);
  }
}

TEST_F(TaskThreadDeliveryTest, AMessageQueuedDuringAScanDeliveryComesBeforeTheScansNext) {
  m_recorder.hook = &PostWhileInside;
  StartScan();
  ASSERT_TRUE(WaitForFinish());
  HVControlWaitIdle(m_task);
  std::vector<Seen> seen = SeenSoFar();
  int starts = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].msgId != SCAN_MSG_EVENT || seen[i].value != SCAN_EV_START_SCAN_OBJECT) continue;
    ++starts;
    ASSERT_LT(i + 2, seen.size());
    EXPECT_EQ(seen[i + 1].msgId, kTestMsg) << "after start " << starts;
    EXPECT_NE(seen[i + 1].thread, seen[i].thread) << "the queued post runs on the framework thread";
    EXPECT_EQ(seen[i + 2].msgId, uint32_t(SCAN_MSG_EVENT));
    EXPECT_EQ(seen[i + 2].value, uint32_t(SCAN_EV_OK));
  }
  EXPECT_EQ(starts, kFiles);
  EXPECT_EQ(m_recorder.mostInside.load(), 1);
}

// The first file's delivery is held; meanwhile the test waits for the task,
// posts to it, and closes the receiver: each waits for the held delivery.
std::atomic<bool> g_held{false};
std::atomic<bool> g_released{false};
void HoldFirstObject(hOBJECT, const Seen& seen) {
  if (seen.msgId != SCAN_MSG_EVENT || seen.value != SCAN_EV_START_SCAN_OBJECT) return;
  if (g_held.exchange(true)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  g_released = true;
}

TEST_F(TaskThreadDeliveryTest, WaitingPostingAndClosingWaitForADeliveryOnTheScanThread) {
  g_held = false;
  g_released = false;
  m_recorder.hook = &HoldFirstObject;
  StartScan();
  while (!g_held) std::this_thread::yield();
  HVControlWaitIdle(m_task);
  EXPECT_TRUE(g_released.load());

  // A post made now follows whatever the scan thread is delivering.
  uint32_t number = 7;
  HVControlPostMessage(m_task, kTestMsg, &number, 4);
  ASSERT_EQ(ObjectClose(m_receiver), 0);
  EXPECT_EQ(m_recorder.inside.load(), 0);  // nothing runs in the procedure once closed
  std::vector<Seen> seen = SeenSoFar();
  size_t post = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].msgId == kTestMsg) post = i;
  }
  ASSERT_GT(post, 0u);
  EXPECT_EQ(m_recorder.mostInside.load(), 1);
  size_t count = seen.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(SeenSoFar().size(), count);  // the closed receiver gets no more
}

// Why the last Start failed, as a host reads it from the framework: an
// engine whose database cannot be loaded gives the engine's own reason; a
// Start that succeeds clears it; the text is cut to the buffer with its NUL,
// and the length comes whole whatever the buffer.
TEST_F(TaskThreadDeliveryTest, AHostReadsWhyTheLastStartFailed) {
  ScanSettings settings;
  settings.roots = {m_folder.u8string()};
  settings.engine = SCAN_ENGINE_CLAMAV;
  const std::string database = (m_folder / "no-such.hdb").u8string();
  settings.databases = {database};
  std::vector<uint8_t> data = EncodeScanSettings(settings);
  EXPECT_NE(ScanTaskIface(m_task)->TaskStart(m_task, data.data(), uint32_t(data.size())), 0);
  const size_t length = HVLastScanStartFailure(nullptr, 0);
  ASSERT_GT(length, 0u);
  std::string reason(length, 'x');
  EXPECT_EQ(HVLastScanStartFailure(&reason[0], length + 1), length);
  EXPECT_EQ(reason.size(), length);
#ifndef _WIN32
  EXPECT_EQ(reason, "cannot open the signature database " + database + ": No such file or directory");
#endif
  char small[6] = {'?', '?', '?', '?', '?', '?'};
  EXPECT_EQ(HVLastScanStartFailure(small, 4), length);
  EXPECT_EQ(std::string(small, 4), reason.substr(0, 3) + std::string(1, '\0'));
  EXPECT_EQ(small[4], '?') << "nothing written past the size given";

  // The reason stays until the next Start: one that succeeds clears it.
  EXPECT_EQ(HVLastScanStartFailure(nullptr, 0), length);
  StartScan();
  EXPECT_TRUE(WaitForFinish());
  EXPECT_EQ(HVLastScanStartFailure(small, sizeof small), 0u);
  EXPECT_EQ(small[0], '\0');
}

}  // namespace
