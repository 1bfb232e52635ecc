// Message receivers: registration for a target's messages, delivery on
// framework threads, request buffers, asynchronous posts.
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/Halvic.h"
#include "hostsim/hv_remote/HVControl.h"

namespace {

// What one call of the receive procedure saw.
struct Delivery {
  hOBJECT receiver;
  uint32_t msgClass;
  uint32_t msgId;
  hOBJECT sender;
  hOBJECT context;
  hOBJECT receivePoint;
  // Copied while the procedure runs, so a test can compare the bytes after the poster's buffer has
  // changed or gone.
  std::vector<uint8_t> bytes;
  // Keeps a null length pointer apart from a length of zero, since both are recorded as length 0.
  bool hadLength;
  uint32_t length;
  std::thread::id thread;
};

// Guards g_deliveries, which framework threads append to while the test thread reads it. g_result
// and g_inside are outside the lock, so tests set them before they post.
std::mutex g_lock;
std::vector<Delivery> g_deliveries;
// What Receive returns on every call. It starts at 1 so that a delivered message differs from the
// 0 of a post that reached nobody.
int g_result = 1;
// Extra work a test wants done inside the procedure.
void (*g_inside)(hOBJECT receiver, hOBJECT sender, hOBJECT context) = nullptr;

// The one procedure behind the receivers made by NewReceiver. It records the call first, then runs
// the test's hook, then returns g_result, so a hook may close the objects involved without
// spoiling the record.
int Receive(hOBJECT receiver, uint32_t msgClass, uint32_t msgId, hOBJECT sender, hOBJECT context,
            hOBJECT receivePoint, void* buffer, uint32_t* length) {
  Delivery d;
  d.receiver = receiver;
  d.msgClass = msgClass;
  d.msgId = msgId;
  d.sender = sender;
  d.context = context;
  d.receivePoint = receivePoint;
  d.hadLength = length != nullptr;
  d.length = length != nullptr ? *length : 0;
  // Both pointers are needed to copy: without a length the extent of the buffer is unknown.
  // Otherwise bytes stays empty.
  if (buffer != nullptr && length != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    d.bytes.assign(p, p + *length);
  }
  d.thread = std::this_thread::get_id();
  {
    // The lock ends with this block, before the hook runs. A hook that posts again enters Receive
    // on the same thread, and std::mutex cannot be locked twice by one thread; parallel hooks
    // would also block each other.
    std::lock_guard<std::mutex> guard(g_lock);
    g_deliveries.push_back(d);
  }
  // Runs after the append, so a delivery nested inside the hook is listed behind the one that
  // caused it.
  if (g_inside != nullptr) g_inside(receiver, sender, context);
  return g_result;
}

// Returns a copy taken under the lock, so callers can walk it while later deliveries are still
// being appended.
std::vector<Delivery> Deliveries() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_deliveries;
}

// Gives each test a root, one open scan task and one finished receiver, not yet registered with
// each other. Tests call Register themselves, so they control when delivery becomes possible.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVControlReset();
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_deliveries.clear();
    }
    g_result = 1;
    g_inside = nullptr;
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null root.
    ASSERT_EQ(HVGetRoot(&m_root), 0);
    m_task = NewTask();
    m_receiver = NewReceiver();
  }
  void TearDown() override {
    g_inside = nullptr;
    for (hOBJECT object : m_objects) {
      // Several tests close their objects themselves. The check keeps those handles from being
      // closed a second time.
      if (HVControlObjectOpen(object)) ObjectClose(object);
    }
    HVControlReset();
  }

  // Adds the handle to m_objects so that TearDown closes it; tests that create objects directly
  // have to add them on their own.
  hOBJECT NewTask() {
    hOBJECT task = nullptr;
    EXPECT_EQ(ObjectCreateQuick(m_root, &task, HV_IID_SCAN_TASK, HV_PID_SCAN_TASK, 0), 0);
    m_objects.push_back(task);
    return task;
  }
  // A receiver made as the component makes it: created, procedure set, done.
  hOBJECT NewReceiver() {
    hOBJECT receiver = nullptr;
    EXPECT_EQ(ObjectCreate(m_root, &receiver, HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, 0), 0);
    EXPECT_EQ(PropertySetDWord(receiver, HV_PROP_RECEIVE_PROC, reinterpret_cast<uintptr_t>(&Receive)),
              0);
    EXPECT_EQ(ObjectCreateDone(receiver), 0);
    m_objects.push_back(receiver);
    return receiver;
  }
  // Hands the result back unchecked, because some tests expect the registration to be refused.
  HVResult Register(hOBJECT receiver, hOBJECT task) {
    return RegisterMsgHandler(receiver, HV_MSG_CLASS_TASK, 1, task, HV_IID_SCAN_TASK,
                              HV_PID_SCAN_TASK, 0, 0);
  }

  hOBJECT m_root = nullptr;
  hOBJECT m_task = nullptr;
  hOBJECT m_receiver = nullptr;
  std::vector<hOBJECT> m_objects;
};

TEST_F(ReceiverTest, WithoutARegistrationNothingIsDelivered) {
  const uint8_t bytes[] = {1, 2};
  EXPECT_EQ(HVControlPostMessage(m_task, 0x3d823b1e, bytes, 2), 0);
  EXPECT_TRUE(Deliveries().empty());
}

TEST_F(ReceiverTest, RegisteredReceiverGetsTheMessageOnAFrameworkThread) {
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  g_result = 7;
  const uint8_t bytes[] = {1, 2, 3};
  // The post is synchronous although the procedure runs on another thread: it returns the
  // procedure's own result, so the record is complete by the next line.
  EXPECT_EQ(HVControlPostMessage(m_task, 0x3d823b1e, bytes, 3), 7);
  std::vector<Delivery> d = Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].receiver, m_receiver);
  EXPECT_EQ(d[0].msgClass, HV_MSG_CLASS_TASK);
  EXPECT_EQ(d[0].msgId, 0x3d823b1eu);
  EXPECT_EQ(d[0].sender, m_task);
  EXPECT_EQ(d[0].context, nullptr);
  // Sender and receive point are the same handle here, as the message is posted on the very task
  // the receiver was registered for.
  EXPECT_EQ(d[0].receivePoint, m_task);
  EXPECT_TRUE(d[0].hadLength);
  EXPECT_EQ(d[0].length, 3u);
  EXPECT_EQ(d[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_NE(d[0].thread, std::this_thread::get_id());
  EXPECT_EQ(HVControlRegistrations(m_task).size(), 1u);
}

TEST_F(ReceiverTest, RegistrationNeedsAFinishedReceiverAndAnOpenTarget) {
  hOBJECT unfinished = nullptr;
  ASSERT_EQ(ObjectCreate(m_root, &unfinished, HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, 0), 0);
  // Listed before the checks so that TearDown closes it even though ObjectCreateDone is never
  // called for it.
  m_objects.push_back(unfinished);
  EXPECT_EQ(Register(unfinished, m_task), HV_E_INVALID_HANDLE);
  hOBJECT closed = NewTask();
  ObjectClose(closed);
  EXPECT_EQ(Register(m_receiver, closed), HV_E_INVALID_HANDLE);
  EXPECT_EQ(Register(m_task, m_task), HV_E_INVALID_HANDLE);  // not a receiver
  // Receiver and task are both valid here, so the injected -6 is the sole reason for the refusal.
  HVControlFail(HVOp::RegisterMsgHandler, -6, 0, 1);
  EXPECT_EQ(Register(m_receiver, m_task), -6);
  // Covers all four refused attempts at once: a failed registration must leave no entry behind on
  // the task.
  EXPECT_TRUE(HVControlRegistrations(m_task).empty());
}

TEST_F(ReceiverTest, PostMessageGoesOnlyToTheTaskClass) {
  hOBJECT other = NewReceiver();
  // Registered first and on the same task, so neither order nor target can explain why this
  // receiver is passed over; its class 0x1111 does.
  ASSERT_EQ(RegisterMsgHandler(other, 0x1111, 1, m_task, 0, 0, 0, 0), 0);
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  HVControlPostMessage(m_task, 5, nullptr, 0);
  std::vector<Delivery> d = Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].receiver, m_receiver);
}

TEST_F(ReceiverTest, RawPostPassesEveryArgumentAsGiven) {
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  hOBJECT context = HVControlCreateIO({9});
  uint8_t bytes[] = {4, 5};
  uint32_t length = 2;
  // The receiver is registered for HV_MSG_CLASS_TASK, yet it gets this other class too: a raw post
  // does not select receivers by class, unlike HVControlPostClass.
  HVControlPostRaw(m_task, 0xABCDEF01u, 0x77, context, bytes, &length);
  HVControlPostRaw(m_task, HV_MSG_CLASS_TASK, 0x78, nullptr, nullptr, nullptr);
  std::vector<Delivery> d = Deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].msgClass, 0xABCDEF01u);
  EXPECT_EQ(d[0].msgId, 0x77u);
  EXPECT_EQ(d[0].context, context);
  EXPECT_EQ(d[0].bytes, (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(d[1].msgId, 0x78u);
  EXPECT_FALSE(d[1].hadLength);
  EXPECT_TRUE(d[1].bytes.empty());
  HVControlCloseIO(context);
}

TEST_F(ReceiverTest, EachScanTaskHasItsOwnFrameworkThread) {
  hOBJECT second = NewTask();
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  // One receiver serves both tasks, so a difference in threads must come from the task and not
  // from the receiver.
  ASSERT_EQ(Register(m_receiver, second), 0);
  HVControlPostMessage(m_task, 1, nullptr, 0);
  HVControlPostMessage(second, 2, nullptr, 0);
  // Returning to the first task after the second shows that its thread is kept: deliveries 0 and 2
  // share a thread, delivery 1 has another.
  HVControlPostMessage(m_task, 3, nullptr, 0);
  std::vector<Delivery> d = Deliveries();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].sender, m_task);
  EXPECT_EQ(d[1].sender, second);
  EXPECT_EQ(d[0].thread, d[2].thread);
  EXPECT_NE(d[0].thread, d[1].thread);
}

// Several scan tasks deliver at the same time: a procedure that waits until
// every task's thread is inside it only returns if they run in parallel.
std::atomic<int> g_inside_count{0};
// The count of 4 must match the number of tasks in the test below. The deadline bounds the wait at
// ten seconds, so a missing thread leads to a finished test instead of a hang.
void WaitForAll(hOBJECT, hOBJECT, hOBJECT) {
  g_inside_count.fetch_add(1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_inside_count.load() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ReceiverTest, ScanTasksDeliverInParallel) {
  std::vector<hOBJECT> tasks = {m_task, NewTask(), NewTask(), NewTask()};
  for (hOBJECT task : tasks) ASSERT_EQ(Register(m_receiver, task), 0);
  // The counter is global and has to be zeroed before the first post, or early arrivals would see
  // a count left from before.
  g_inside_count = 0;
  g_inside = &WaitForAll;
  std::vector<std::thread> posters;
  // A post blocks until its procedure returns, so posting all four from the test thread would let
  // them run only one after another. Each gets a poster thread.
  for (hOBJECT task : tasks) posters.emplace_back([task] { HVControlPostMessage(task, 1, nullptr, 0); });
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(g_inside_count.load(), 4);
  std::set<std::thread::id> threads;
  for (const Delivery& d : Deliveries()) threads.insert(d.thread);
  EXPECT_EQ(threads.size(), 4u);
}

TEST_F(ReceiverTest, ClosedReceiverOrTaskGetsNoMore) {
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  ASSERT_EQ(ObjectClose(m_receiver), 0);
  EXPECT_EQ(HVControlPostMessage(m_task, 1, nullptr, 0), 0);
  // A fresh receiver is needed because the first is closed; with it registered, the next zero can
  // only be due to the closed task.
  hOBJECT receiver = NewReceiver();
  ASSERT_EQ(Register(receiver, m_task), 0);
  ASSERT_EQ(ObjectClose(m_task), 0);
  EXPECT_EQ(HVControlPostMessage(m_task, 1, nullptr, 0), 0);
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_TRUE(HVControlRegistrations(m_task).empty());
}

// A post made from inside a receive procedure, on the same framework thread,
// runs at once instead of waiting for itself.
void PostAgain(hOBJECT, hOBJECT sender, hOBJECT) {
  // Cleared before posting, because the nested delivery runs Receive again and would otherwise
  // call this hook without end.
  g_inside = nullptr;
  HVControlPostMessage(sender, 2, nullptr, 0);
}

TEST_F(ReceiverTest, NestedPostOnTheSameThreadDoesNotWaitForItself) {
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  g_inside = &PostAgain;
  HVControlPostMessage(m_task, 1, nullptr, 0);
  std::vector<Delivery> d = Deliveries();
  ASSERT_EQ(d.size(), 2u);
  // Message 1 was recorded before its hook posted message 2, hence this order.
  EXPECT_EQ(d[1].msgId, 2u);
  EXPECT_EQ(d[0].thread, d[1].thread);
}

// Closing everything from inside the procedure: no wait for itself either.
void CloseFromInside(hOBJECT receiver, hOBJECT sender, hOBJECT) {
  // Both handles are closed while their delivery is still on the stack, the case in which waiting
  // for running deliveries would mean waiting for itself.
  ObjectClose(receiver);
  ObjectClose(sender);
}

TEST_F(ReceiverTest, ReceiverAndTaskClosedFromInsideTheirOwnDelivery) {
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  g_inside = &CloseFromInside;
  HVControlPostMessage(m_task, 1, nullptr, 0);
  // The fixture still holds both handles after this; TearDown's open check skips them.
  EXPECT_FALSE(HVControlObjectOpen(m_receiver));
  EXPECT_FALSE(HVControlObjectOpen(m_task));
  EXPECT_EQ(Deliveries().size(), 1u);
}

// Closing a receiver while its procedure runs on a framework thread waits
// until the procedure has returned.
std::atomic<bool> g_procEntered{false};
std::atomic<bool> g_procLeft{false};
// The sleep keeps the procedure inside long enough for the test thread to call ObjectClose
// meanwhile. g_procLeft is set last, so it is true only once the wait is over.
void SlowProcedure(hOBJECT, hOBJECT, hOBJECT) {
  g_procEntered = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_procLeft = true;
}

TEST_F(ReceiverTest, CloseWaitsForADeliveryInProgress) {
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  g_procEntered = false;
  g_procLeft = false;
  g_inside = &SlowProcedure;
  // Has to be the asynchronous post: a synchronous one would return after the procedure had ended,
  // leaving no delivery in progress to close against. The loop below then waits until the
  // procedure has really been entered.
  HVControlPostMessageAsync(m_task, 1, nullptr, 0);
  while (!g_procEntered) std::this_thread::yield();
  ASSERT_EQ(ObjectClose(m_receiver), 0);
  EXPECT_TRUE(g_procLeft.load());
  HVControlWaitIdle(m_task);
}

TEST_F(ReceiverTest, AsyncPostsCopyTheBufferAndArriveInOrder) {
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  for (uint8_t i = 0; i < 20; ++i) {
    uint8_t bytes[2] = {i, static_cast<uint8_t>(i * 2)};
    // For i = 3 this posts message 103 with bytes {3, 6}. Without a copy the later overwrite could
    // turn up as {255, 6}.
    HVControlPostMessageAsync(m_task, 100 + i, bytes, 2);
    bytes[0] = 0xFF;  // the framework keeps its own copy
  }
  // Nothing may be read before this: the posts return without waiting for their deliveries.
  HVControlWaitIdle(m_task);
  std::vector<Delivery> d = Deliveries();
  ASSERT_EQ(d.size(), 20u);
  for (uint8_t i = 0; i < 20; ++i) {
    EXPECT_EQ(d[i].msgId, 100u + i);
    EXPECT_EQ(d[i].bytes, (std::vector<uint8_t>{i, static_cast<uint8_t>(i * 2)}));
    EXPECT_NE(d[i].thread, std::this_thread::get_id());
  }
}

// The request: the procedure reads the question from the context object and
// writes its answer back at offset 0.
void Answer(hOBJECT, hOBJECT, hOBJECT context) {
  uint64_t size = 0;
  IOIface(context)->GetSize(context, &size, 0);
  std::vector<uint8_t> question(static_cast<size_t>(size));
  IOIface(context)->SeekRead(context, nullptr, 0, question.data(), static_cast<uint32_t>(size));
  std::vector<uint8_t> answer = {static_cast<uint8_t>(question.size()), 0xAA};
  IOIface(context)->SeekWrite(context, nullptr, 0, answer.data(), 2);
}

TEST_F(ReceiverTest, PostRequestReturnsWhatTheProcedureWroteBack) {
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  g_inside = &Answer;
  std::vector<uint8_t> result = HVControlPostRequest(m_task, 0x02f4d8d1, {1, 2, 3, 4, 5});
  // Five bytes in: the answer {5, 0xAA} replaces 1 and 2, while 3, 4 and 5 are left from the
  // question.
  EXPECT_EQ(result, (std::vector<uint8_t>{5, 0xAA, 3, 4, 5}));
  std::vector<Delivery> d = Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].msgId, 0x02f4d8d1u);
  EXPECT_NE(d[0].context, nullptr);
  EXPECT_FALSE(HVControlObjectOpen(d[0].context));  // the request object is gone afterwards
}

// The request object is the framework's own: making and closing it neither
// counts as the component's calls nor meets the faults injected for them.
TEST_F(ReceiverTest, RequestObjectIsNotCountedOrFailedAsTheComponentsCalls) {
  ASSERT_EQ(Register(m_receiver, m_task), 0);
  g_inside = &Answer;
  // Armed before the request so that the framework's own close would run into it, and cleared
  // afterwards so that TearDown's closes do not.
  HVControlFail(HVOp::ObjectClose, -1);
  HVControlPostRequest(m_task, 0x89d00ddf, {7});
  HVControlClearFaults();
  std::vector<Delivery> d = Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_FALSE(HVControlObjectOpen(d[0].context));
  // Read before TearDown, whose closes would count. The request object is closed by now, yet the
  // count is still zero.
  EXPECT_EQ(HVControlCallCount(HVOp::ObjectClose), 0u);
  EXPECT_EQ(HVControlCallCount(HVOp::IOGetSize), 1u);  // the procedure's own calls count
  EXPECT_EQ(HVControlCallCount(HVOp::IOSeekWrite), 1u);
}

TEST_F(ReceiverTest, ReceiverWithoutProcedureIsSkipped) {
  hOBJECT bare = nullptr;
  // Created in one step, so no procedure was set. Registration still accepts it; the receiver is
  // passed over at delivery, and the post returns 0 as if nobody were registered.
  ASSERT_EQ(ObjectCreateQuick(m_root, &bare, HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, 0), 0);
  m_objects.push_back(bare);
  ASSERT_EQ(Register(bare, m_task), 0);
  EXPECT_EQ(HVControlPostMessage(m_task, 1, nullptr, 0), 0);
  EXPECT_TRUE(Deliveries().empty());
}

TEST_F(ReceiverTest, ScanTaskCallsAreRecordedWithTheirData) {
  const uint8_t settings[] = {'s', 'e', 't'};
  const HVScanTaskIface* task = ScanTaskIface(m_task);
  EXPECT_EQ(HVControlLastScanTask(), m_task);
  EXPECT_EQ(task->TaskStart(m_task, settings, 3), 0);
  EXPECT_EQ(task->TaskPause(m_task), 0);
  EXPECT_EQ(task->TaskResume(m_task), 0);
  EXPECT_EQ(task->TaskReload(m_task, settings, 2), 0);
  // The fault strikes one call: the first TaskStop returns -21, the second succeeds.
  HVControlFail(HVOp::TaskStop, -21, 0, 1);
  EXPECT_EQ(task->TaskStop(m_task), -21);
  EXPECT_EQ(task->TaskStop(m_task), 0);
  ObjectClose(m_task);
  // The interface pointer is still used after the close; the closed handle is what gets refused.
  EXPECT_EQ(task->TaskStart(m_task, settings, 3), HV_E_INVALID_HANDLE);

  std::vector<HVScanTaskCall> calls = HVControlScanTaskCalls(m_task);  // kept after the close
  // Seven calls were made but five are listed: the TaskStop that failed by injection and the
  // TaskStart on the closed task are absent. The call counter differs, as it counts the failed
  // TaskStop too.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, HVOp::TaskStart);
  EXPECT_EQ(calls[0].data, (std::vector<uint8_t>{'s', 'e', 't'}));
  EXPECT_EQ(calls[1].op, HVOp::TaskPause);
  EXPECT_EQ(calls[2].op, HVOp::TaskResume);
  EXPECT_EQ(calls[3].op, HVOp::TaskReload);
  // The length argument was 2, so just the first two of the three bytes are recorded.
  EXPECT_EQ(calls[3].data, (std::vector<uint8_t>{'s', 'e'}));
  EXPECT_EQ(calls[4].op, HVOp::TaskStop);
  EXPECT_EQ(HVControlCallCount(HVOp::TaskStop), 2u);
  HVControlReset();
  EXPECT_TRUE(HVControlScanTaskCalls(m_task).empty());
  EXPECT_EQ(HVControlLastScanTask(), nullptr);
}

}  // namespace
