// The task instance base class: construction, the calls to the host sink,
// replies from the instance's allocator, the base's own operations, and the
// recording sink.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/RGClientDll.h"
#include "hostsim/RGClientDll/RGCHost.h"

namespace {

// The allocator pair handed to the base: counts what it gives and takes back,
// and can be made to throw as the component's allocator does when memory runs out.
std::atomic<long> g_allocated{0};
std::atomic<long> g_freed{0};
// Checked before anything is counted, so an allocation that throws leaves g_allocated and
// g_allocSizes as they were.
std::atomic<bool> g_throwOnAlloc{false};
// Not guarded by a lock, so only one thread at a time may allocate; the test with concurrent
// senders sends statuses only.
std::vector<unsigned long> g_allocSizes;

// A type of its own lets EXPECT_THROW tell this exception from any other runtime_error.
struct OutOfMemory : std::runtime_error {
  OutOfMemory() : std::runtime_error("out of memory") {}
};

void* CountingAlloc(unsigned long size) {
  if (g_throwOnAlloc.load()) throw OutOfMemory();
  g_allocSizes.push_back(size);
  ++g_allocated;
  // malloc(0) may return null, which would make an empty reply look like no reply, so at least one
  // byte is requested while the recorded size stays 0.
  return malloc(size != 0 ? size : 1);
}

void CountingFree(void* block) {
  ++g_freed;
  free(block);
}

// The base class with its members opened up for the tests.
class PlainTask final : public RGCTaskInstance {
 public:
  explicit PlainTask(unsigned long version = 21)
      : RGCTaskInstance(version, "server", reinterpret_cast<void*>(&CountingAlloc),
                        reinterpret_cast<void*>(&CountingFree)) {}
  // Zero marks an unusable construction. The tests rely only on zero or nonzero, not on a
  // particular value.
  uint32_t Constructed() const { return m_constructed; }
};

class TaskInstanceTest : public ::testing::Test {
 protected:
  // The counters are globals shared by the whole program, so each test starts them afresh; a
  // leftover throw flag or armed failure would otherwise reach the next test.
  void SetUp() override {
    g_allocated = 0;
    g_freed = 0;
    g_throwOnAlloc = false;
    g_allocSizes.clear();
    RGCFailNextConstructions(0);
    RGCSetHostSink(&m_sink);
  }
  void TearDown() override {
    RGCSetHostSink(nullptr);
    RGCFailNextConstructions(0);
  }

  // Declared in the fixture so that it outlives the tasks in a test body, which go on using the
  // sink they were constructed with.
  RGCRecordingSink m_sink;
};

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> list) { return std::vector<uint8_t>(list); }

TEST_F(TaskInstanceTest, ConstructedWordIsSetAfterAUsableConstruction) {
  PlainTask task;
  EXPECT_NE(task.Constructed(), 0u);
}

TEST_F(TaskInstanceTest, ConstructionsAskedToFailLeaveTheWordAtZeroThenRecover) {
  // Each construction uses up one armed failure: 2 covers first and second, and third is normal
  // again. No exception is thrown, so the word is the only sign of failure.
  RGCFailNextConstructions(2);
  PlainTask first;
  PlainTask second;
  PlainTask third;
  EXPECT_EQ(first.Constructed(), 0u);
  EXPECT_EQ(second.Constructed(), 0u);
  EXPECT_NE(third.Constructed(), 0u);
}

TEST_F(TaskInstanceTest, AnotherInterfaceVersionIsNotAUsableConstruction) {
  PlainTask task(20);
  EXPECT_EQ(task.Constructed(), 0u);
}

TEST_F(TaskInstanceTest, LiveInstancesCountConstructionsMinusDestructions) {
  long before = RGCLiveInstances();
  {
    PlainTask a;
    PlainTask b;
    EXPECT_EQ(RGCLiveInstances(), before + 2);
  }
  EXPECT_EQ(RGCLiveInstances(), before);
}

TEST_F(TaskInstanceTest, CallsReachTheSinkInstalledAtConstructionInOrder) {
  PlainTask task;
  RGCRecordingSink later;
  RGCSetHostSink(&later);  // instances made before keep their sink
  const uint8_t stats[] = {1, 2, 3};
  EXPECT_EQ(task.RGClientSendStatus(7), 1);
  EXPECT_EQ(task.RGClientImpersonate(), 1);
  EXPECT_EQ(task.RGClientSendStatisticsEx(stats, sizeof(stats)), 1);
  EXPECT_EQ(task.RGClientSendStatus(1), 1);

  std::vector<RGCHostEvent> events = m_sink.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, RGCHostEvent::Status);
  EXPECT_EQ(events[0].code, 7u);
  EXPECT_EQ(events[1].kind, RGCHostEvent::Impersonate);
  EXPECT_EQ(events[2].kind, RGCHostEvent::Statistics);
  EXPECT_EQ(events[2].bytes, Bytes({1, 2, 3}));
  EXPECT_EQ(events[3].code, 1u);
  // States picks out the status codes alone, so the impersonation and the statistics between 7 and
  // 1 leave no trace here.
  EXPECT_EQ(m_sink.States(), (std::vector<unsigned long>{7, 1}));
  EXPECT_TRUE(later.Events().empty());
}

TEST_F(TaskInstanceTest, WithoutASinkEveryCallIsDroppedAndReturnsZero) {
  // Must precede the construction, because the task would otherwise keep the fixture's sink.
  RGCSetHostSink(nullptr);
  PlainTask task;
  uint8_t command[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  // Starts as a non-null marker, so the null check below proves that the call clears the pointer
  // even when it is dropped. It is never dereferenced.
  void* reply = reinterpret_cast<void*>(1);
  unsigned long replySize = 8;
  EXPECT_EQ(task.RGClientSendStatus(1), 0);
  EXPECT_EQ(task.RGClientImpersonate(), 0);
  EXPECT_EQ(task.RGClientSendStatisticsEx(command, 8), 0);
  EXPECT_EQ(task.RGClientSendCustomCommandSync(command, 8, &reply, &replySize), 0);
  EXPECT_EQ(reply, nullptr);
  EXPECT_TRUE(m_sink.Events().empty());
}

// Replies, scripted by the responder, arrive in a block from the instance's
// allocator; no reply leaves the pointer null and the size 0.
struct ReplyCase {
  const char* name;
  bool replied;
  std::vector<uint8_t> reply;
};

class CustomCommandReplyTest : public TaskInstanceTest,
                               public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CustomCommandReplyTest, ReplyIsCopiedIntoABlockFromTheInstanceAllocator) {
  const ReplyCase& c = GetParam();
  m_sink.SetResponder([&](const uint8_t*, unsigned long, std::vector<uint8_t>& reply) {
    reply = c.reply;
    return c.replied;
  });
  PlainTask task;
  // The first four bytes, read low byte first, give 0x1000, which the sink reports as the event's
  // code.
  uint8_t command[12] = {0x00, 0x10, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
  void* reply = nullptr;
  // Works in both directions: it goes in as 12, recorded as replySizeAtCall, and comes back as the
  // reply's size, or 0 without a reply.
  unsigned long replySize = sizeof(command);
  task.RGClientSendCustomCommandSync(command, sizeof(command), &reply, &replySize);

  if (!c.replied) {
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(replySize, 0u);
    EXPECT_EQ(g_allocated.load(), 0);
  } else {
    // Holds for the empty reply too: a non-null block with size 0 means an empty answer, while
    // null means none.
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(replySize, c.reply.size());
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(reply),
                                   static_cast<uint8_t*>(reply) + replySize),
              c.reply);
    EXPECT_EQ(g_allocated.load(), 1);
    ASSERT_EQ(g_allocSizes.size(), 1u);
    EXPECT_EQ(g_allocSizes[0], c.reply.size());
    // The block belongs to the caller and has to go back through the function paired with the
    // allocator that made it.
    CountingFree(reply);
  }
  std::vector<RGCHostEvent> events = m_sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, RGCHostEvent::Command);
  EXPECT_EQ(events[0].code, 0x1000u);
  EXPECT_EQ(events[0].replySizeAtCall, sizeof(command));
  EXPECT_EQ(events[0].bytes, std::vector<uint8_t>(command, command + sizeof(command)));
  EXPECT_EQ(events[0].replied, c.replied);
  EXPECT_EQ(events[0].reply, c.replied ? c.reply : std::vector<uint8_t>());
}

// NoReply and EmptyReply carry the same empty vector and differ only in the flag, which decides
// between a null pointer and an allocated block.
INSTANTIATE_TEST_SUITE_P(
    Replies, CustomCommandReplyTest,
    ::testing::Values(ReplyCase{"NoReply", false, {}}, ReplyCase{"EmptyReply", true, {}},
                      ReplyCase{"ShortReply", true, {1, 2, 3}},
                      ReplyCase{"WholeAnswer", true, {0, 0x10, 0, 0, 2, 0, 0, 0, 'o', 'k'}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(TaskInstanceTest, NoResponderMeansNoReply) {
  PlainTask task;
  uint8_t command[4] = {5, 0, 0, 0};
  void* reply = nullptr;
  unsigned long replySize = 4;
  task.RGClientSendCustomCommandSync(command, 4, &reply, &replySize);
  EXPECT_EQ(reply, nullptr);
  ASSERT_EQ(m_sink.Events().size(), 1u);
  EXPECT_FALSE(m_sink.Events()[0].replied);
  EXPECT_EQ(m_sink.Events()[0].code, 5u);
}

TEST_F(TaskInstanceTest, ShortCommandHasNoLeadingWord) {
  PlainTask task;
  uint8_t command[3] = {9, 9, 9};
  void* reply = nullptr;
  unsigned long replySize = 3;
  task.RGClientSendCustomCommandSync(command, 3, &reply, &replySize);
  ASSERT_EQ(m_sink.Events().size(), 1u);
  // Three bytes cannot fill the four-byte leading word, so the code is 0; the recorded bytes still
  // hold the command.
  EXPECT_EQ(m_sink.Events()[0].code, 0u);
  EXPECT_EQ(m_sink.Events()[0].bytes, Bytes({9, 9, 9}));
}

TEST_F(TaskInstanceTest, AllocatorExceptionPassesToTheCaller) {
#if defined(__MINGW32__)
  // Each module of the win32 build links the compiler's run-time statically
  // and unwinds only its own frames: an exception cannot cross the library.
  GTEST_SKIP() << "each module carries its own unwinder: no exception crosses a module";
#endif
  m_sink.SetResponder([](const uint8_t*, unsigned long, std::vector<uint8_t>& reply) {
    reply = {1, 2, 3, 4};
    return true;
  });
  PlainTask task;
  uint8_t command[8] = {};
  void* reply = nullptr;
  unsigned long replySize = 8;
  g_throwOnAlloc = true;
  EXPECT_THROW(task.RGClientSendCustomCommandSync(command, 8, &reply, &replySize), OutOfMemory);
  g_throwOnAlloc = false;
  EXPECT_EQ(reply, nullptr);
}

TEST_F(TaskInstanceTest, BaseOperationsReturnOne) {
  PlainTask task;
  EXPECT_EQ(task.Operation1(0, 0), 1);
  EXPECT_EQ(task.Operation2(0, 0), 1);
  EXPECT_EQ(task.Start(0, 0), 1);
  EXPECT_EQ(task.Stop(0, 0), 1);
  EXPECT_EQ(task.Pause(0, 0), 1);
  EXPECT_EQ(task.Resume(0, 0), 1);
  EXPECT_EQ(task.Operation7(0, 0), 1);
  EXPECT_EQ(task.Operation8(0, 0), 1);
  EXPECT_EQ(task.ReloadSettings(0, 0), 1);
  EXPECT_EQ(task.Operation10(0, 0), 1);
  EXPECT_EQ(task.Operation11(0, 0), 1);
  EXPECT_EQ(task.Operation12(0, 0), 1);
}

TEST_F(TaskInstanceTest, BaseDeletingDestructorFreesOnlyWithBitZero) {
  long before = RGCLiveInstances();
  // The memory comes from CountingAlloc because the deleting destructor returns it through the
  // free function the instance was given.
  void* memory = CountingAlloc(sizeof(PlainTask));
  PlainTask* freed = new (memory) PlainTask();
  freed->DeletingDestructor(1);
  EXPECT_EQ(g_freed.load(), 1);
  EXPECT_EQ(RGCLiveInstances(), before);

  // Stack storage must never reach free. Flags 2 leave bit 0 clear, so only the destructor runs
  // and g_freed stays at 1.
  alignas(PlainTask) unsigned char storage[sizeof(PlainTask)];
  PlainTask* kept = new (storage) PlainTask();
  kept->DeletingDestructor(2);  // destroyed, memory left to its owner
  EXPECT_EQ(g_freed.load(), 1);
  EXPECT_EQ(RGCLiveInstances(), before);
}

TEST_F(TaskInstanceTest, RecordingSinkKeepsEveryEventFromConcurrentSenders) {
  const int kThreads = 8;
  const unsigned long kPerThread = 500;
  std::vector<PlainTask*> tasks;
  for (int t = 0; t < kThreads; ++t) tasks.push_back(new PlainTask());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The state names its sender and position: thread 3 with i = 4 sends 300004, which divides
      // back into 3 and 4. This works while kPerThread stays below 100000.
      for (unsigned long i = 0; i < kPerThread; ++i) tasks[t]->RGClientSendStatus(t * 100000 + i);
    });
  }
  // All senders must be finished before their tasks are deleted and the record is read.
  for (auto& thread : threads) thread.join();
  for (PlainTask* task : tasks) delete task;

  std::vector<unsigned long> states = m_sink.States();
  ASSERT_EQ(states.size(), kThreads * kPerThread);
  // Each sender's states arrive whole and in its own order.
  std::vector<unsigned long> next(kThreads, 0);
  for (unsigned long state : states) {
    unsigned long t = state / 100000;
    // Stops the test before a damaged state could index outside next.
    ASSERT_LT(t, static_cast<unsigned long>(kThreads));
    EXPECT_EQ(state % 100000, next[t]);
    ++next[t];
  }
}

TEST_F(TaskInstanceTest, CommandKeepsItsArrivalPlaceWhileTheHostDecides) {
  // Two flags fix the order: inResponder tells the test that the command is waiting, and release
  // lets the responder answer.
  std::atomic<bool> inResponder{false};
  std::atomic<bool> release{false};
  m_sink.SetResponder([&](const uint8_t*, unsigned long, std::vector<uint8_t>& reply) {
    inResponder = true;
    while (!release) std::this_thread::yield();
    reply = {42};
    return true;
  });
  PlainTask task;
  // The command blocks until the responder returns, so it needs a thread of its own while the test
  // sends the status.
  std::thread asker([&] {
    uint8_t command[4] = {1, 0, 0, 0};
    void* reply = nullptr;
    unsigned long replySize = 4;
    task.RGClientSendCustomCommandSync(command, 4, &reply, &replySize);
    CountingFree(reply);
  });
  while (!inResponder) std::this_thread::yield();
  // Has to return while the responder is still waiting; if it waited for the command's answer,
  // release would never be set and the test would hang.
  task.RGClientSendStatus(3);  // arrives while the command waits for its answer
  release = true;
  asker.join();

  std::vector<RGCHostEvent> events = m_sink.Events();
  ASSERT_EQ(events.size(), 2u);
  // The command stays first although its answer came after the status: the place is taken on
  // arrival, and the reply is filled in later.
  EXPECT_EQ(events[0].kind, RGCHostEvent::Command);
  EXPECT_TRUE(events[0].replied);
  EXPECT_EQ(events[0].reply, Bytes({42}));
  EXPECT_EQ(events[1].kind, RGCHostEvent::Status);
}

TEST_F(TaskInstanceTest, ClearEmptiesTheRecord) {
  PlainTask task;
  task.RGClientSendStatus(1);
  m_sink.Clear();
  EXPECT_TRUE(m_sink.Events().empty());
  // Clearing drops the events but not the connection, so the same task is still recorded.
  task.RGClientSendStatus(2);
  EXPECT_EQ(m_sink.States(), (std::vector<unsigned long>{2}));
}

}  // namespace
