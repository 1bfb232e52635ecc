// HVControlPostClass: a message of one class reaches only the receivers
// registered for that class, with every argument as given.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "host/Halvic.h"
#include "hostsim/hv_remote/HVControl.h"

namespace {

// Holds the buffer and length as the pointers themselves, not as copies, so the test can check
// that the very addresses posted arrive. They point at the test's locals and must not be read
// after the test returns.
struct Seen {
  hOBJECT receiver;
  uint32_t msgClass;
  uint32_t msgId;
  hOBJECT context;
  void* buffer;
  uint32_t* length;
};
std::mutex g_lock;
std::vector<Seen> g_seen;

// The 5 returned here comes back as the result of HVControlPostClass, which tells a delivered
// message from the 0 of a class without receivers.
int Record(hOBJECT receiver, uint32_t msgClass, uint32_t msgId, hOBJECT, hOBJECT context, hOBJECT,
           void* buffer, uint32_t* length) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_seen.push_back(Seen{receiver, msgClass, msgId, context, buffer, length});
  return 5;
}

// The procedure is set between ObjectCreate and ObjectCreateDone, and registration follows last.
// The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
hOBJECT Receiver(hOBJECT root, hOBJECT task, uint32_t msgClass) {
  hOBJECT receiver = nullptr;
  EXPECT_EQ(ObjectCreate(root, &receiver, HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, 0), 0);
  EXPECT_EQ(PropertySetDWord(receiver, HV_PROP_RECEIVE_PROC, reinterpret_cast<uintptr_t>(&Record)), 0);
  EXPECT_EQ(ObjectCreateDone(receiver), 0);
  EXPECT_EQ(RegisterMsgHandler(receiver, msgClass, 1, task, HV_IID_SCAN_TASK, HV_PID_SCAN_TASK, 0, 0), 0);
  return receiver;
}

TEST(PostClassTest, OnlyTheReceiversOfTheClassGetTheMessageAsGiven) {
  HVControlReset();
  g_seen.clear();
  hOBJECT root = nullptr, task = nullptr;
  ASSERT_EQ(HVGetRoot(&root), 0);
  ASSERT_EQ(ObjectCreateQuick(root, &task, HV_IID_SCAN_TASK, HV_PID_SCAN_TASK, 0), 0);
  hOBJECT ofTask = Receiver(root, task, HV_MSG_CLASS_TASK);
  // Both receivers are registered on the same task, so the class is the one thing that can decide
  // between them.
  hOBJECT ofOther = Receiver(root, task, 0x464C4F52u);
  hOBJECT context = HVControlCreateIO({1, 2});
  uint8_t bytes[3] = {7, 8, 9};
  uint32_t length = 3;

  EXPECT_EQ(HVControlPostClass(task, 0x464C4F52u, 0x11, context, bytes, &length), 5);
  EXPECT_EQ(HVControlPostClass(task, HV_MSG_CLASS_TASK, 0x22, nullptr, nullptr, nullptr), 5);
  EXPECT_EQ(HVControlPostClass(task, 0x12345678u, 0x33, nullptr, nullptr, nullptr), 0);  // nobody's

  ASSERT_EQ(g_seen.size(), 2u);
  // Entries stand in the order of the posts, not of registration: the first post used the second
  // receiver's class.
  EXPECT_EQ(g_seen[0].receiver, ofOther);
  EXPECT_EQ(g_seen[0].msgClass, 0x464C4F52u);
  EXPECT_EQ(g_seen[0].msgId, 0x11u);
  EXPECT_EQ(g_seen[0].context, context);
  EXPECT_EQ(g_seen[0].buffer, static_cast<void*>(bytes));
  EXPECT_EQ(g_seen[0].length, &length);
  EXPECT_EQ(g_seen[1].receiver, ofTask);
  EXPECT_EQ(g_seen[1].msgId, 0x22u);
  EXPECT_EQ(g_seen[1].buffer, nullptr);
  EXPECT_EQ(g_seen[1].length, nullptr);

  HVControlCloseIO(context);
  ObjectClose(task);
  ObjectClose(ofTask);
  ObjectClose(ofOther);
  HVControlReset();
}

}  // namespace
