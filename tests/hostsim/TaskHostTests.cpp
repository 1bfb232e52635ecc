// The task host: loading a component by path, its exports, and its operation
// table called by slot index with the member-call convention.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/RGClientDll.h"
#include "hostsim/RGClientDll/RGCHost.h"

namespace {

// Exercises a task component through RGCTaskHost: Load opens the library, Init makes an instance,
// operations are called on it by slot or by name, and Term gives it back. What the component does
// is seen through the recording sink, which collects the statuses and statistics it sends, so the
// tests compare return values with recorded events. The fixture installs the sink before the test
// body because an instance keeps the sink that was current when it was constructed.
class TaskHostTest : public ::testing::Test {
 protected:
  void SetUp() override { RGCSetHostSink(&m_sink); }
  void TearDown() override { RGCSetHostSink(nullptr); }

  // The three words the test component sends as statistics from slot k.
  static std::vector<uint8_t> SlotWords(RGCArg slot, RGCArg a, RGCArg b) {
    RGCArg words[3] = {slot, a, b};
    // The words are compared as raw memory, so their width and byte order are those of this
    // process, which the loaded component shares.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(words);
    return std::vector<uint8_t>(p, p + sizeof(words));
  }

  RGCRecordingSink m_sink;
};

struct LoadFailure {
  const char* name;
  const char* path;
  const char* expectedText;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test beside the fixture's own.
class TaskHostLoadFailureTest : public TaskHostTest,
                                public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(TaskHostLoadFailureTest, FailsWithAClearMessage) {
  RGCTaskHost host;
  EXPECT_FALSE(host.Load(GetParam().path));
  EXPECT_FALSE(host.Loaded());
  EXPECT_NE(host.Error().find(GetParam().expectedText), std::string::npos) << host.Error();
  // Init after a failed load has to answer null, so a caller that skipped the check gets no
  // instance.
  EXPECT_EQ(host.Init("server"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TaskHostLoadFailureTest,
    ::testing::Values(
        LoadFailure{"MissingFile", QV_TEST_TEMP_DIR "/no-such-component.so", "cannot load"},
        LoadFailure{"MissingTermExport", QV_HALF_COMPONENT_PATH, "RGClientTermInprocDll"},
        LoadFailure{"NullPath", nullptr, "no library path"}),
    [](const ::testing::TestParamInfo<LoadFailure>& info) { return std::string(info.param.name); });

TEST_F(TaskHostTest, LoadsInitsAndTermsAComponent) {
  // The count is compared with a baseline rather than zero, so instances alive elsewhere in the
  // process do not matter.
  long before = RGCLiveInstances();
  RGCTaskHost host;
  ASSERT_TRUE(host.Load(QV_TEST_COMPONENT_PATH)) << host.Error();
  EXPECT_TRUE(host.Loaded());
  RGCTaskInstance* instance = host.Init("server");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(RGCLiveInstances(), before + 1);
  host.Term(instance);
  EXPECT_EQ(RGCLiveInstances(), before);
  EXPECT_EQ(m_sink.States(), (std::vector<unsigned long>{2001}));
  // Unload comes after Term because the instance's code and operation table live in the library.
  host.Unload();
  EXPECT_FALSE(host.Loaded());
}

TEST_F(TaskHostTest, FailedBaseConstructionGivesNoInstance) {
  RGCTaskHost host;
  ASSERT_TRUE(host.Load(QV_TEST_COMPONENT_PATH)) << host.Error();
  RGCFailNextConstructions(1);
  EXPECT_EQ(host.Init("server"), nullptr);
  // Disarms a failure that Init may not have used up; this fixture does not reset the counter
  // between tests.
  RGCFailNextConstructions(0);
}

// Each of the twelve operations is reached at its own slot, with its two
// arguments in order and its result passed back.
TEST_F(TaskHostTest, EverySlotReachesItsOperationWithBothArguments) {
  RGCTaskHost host;
  ASSERT_TRUE(host.Load(QV_TEST_COMPONENT_PATH)) << host.Error();
  RGCTaskInstance* instance = host.Init("server");
  ASSERT_NE(instance, nullptr);
  // Starts at 1 because slot 0 is the deleting destructor, which would end the instance.
  for (unsigned slot = 1; slot < RGC_OPERATION_SLOTS; ++slot) {
    SCOPED_TRACE(slot);
    m_sink.Clear();
    // Values differ by argument and by slot, so swapped or stale arguments show: slot 3 gets
    // 0x11110003 and 0x22220003 and must answer 103.
    RGCArg first = 0x11110000u + slot;
    RGCArg second = 0x22220000u + slot;
    EXPECT_EQ(RGCTaskHost::CallSlot(instance, slot, first, second), static_cast<int>(100 + slot));
    std::vector<RGCHostEvent> events = m_sink.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 1000u + slot);
    EXPECT_EQ(events[1].bytes, SlotWords(slot, first, second));
  }
  host.Term(instance);
}

TEST_F(TaskHostTest, NamedOperationsUseTheirSlotsAndPassTheSettings) {
  RGCTaskHost host;
  ASSERT_TRUE(host.Load(QV_TEST_COMPONENT_PATH)) << host.Error();
  RGCTaskInstance* instance = host.Init("server");
  ASSERT_NE(instance, nullptr);
  const char settings[] = "settings";
  RGCArg settingsArg = reinterpret_cast<RGCArg>(settings);
  m_sink.Clear();
  EXPECT_EQ(host.Start(instance, settings), 103);
  EXPECT_EQ(host.Stop(instance), 104);
  EXPECT_EQ(host.Pause(instance), 105);
  EXPECT_EQ(host.Resume(instance), 106);
  EXPECT_EQ(host.ReloadSettings(instance, settings), 109);
  EXPECT_EQ(m_sink.States(), (std::vector<unsigned long>{1003, 1004, 1005, 1006, 1009}));
  std::vector<RGCHostEvent> events = m_sink.Events();
  // Five calls with two events each, a status and then the statistics, so Start's words are at
  // index 1 and ReloadSettings's at 9.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[1].bytes, SlotWords(3, 0, settingsArg));
  EXPECT_EQ(events[9].bytes, SlotWords(9, 0, settingsArg));
  host.Term(instance);
}

TEST_F(TaskHostTest, SlotZeroIsTheDeletingDestructorWithItsFlags) {
  RGCTaskHost host;
  ASSERT_TRUE(host.Load(QV_TEST_COMPONENT_PATH)) << host.Error();
  long before = RGCLiveInstances();
  RGCTaskInstance* instance = host.Init("server");
  ASSERT_NE(instance, nullptr);
  m_sink.Clear();
  // Takes the place of Term: the instance is gone afterwards and must not be used again.
  RGCTaskHost::CallDeletingDestructor(instance, 1);
  EXPECT_EQ(m_sink.States(), (std::vector<unsigned long>{2001}));
  EXPECT_EQ(RGCLiveInstances(), before);
}

TEST_F(TaskHostTest, SlotsOutsideTheTableAreNotCalled) {
  RGCTaskHost host;
  ASSERT_TRUE(host.Load(QV_TEST_COMPONENT_PATH)) << host.Error();
  RGCTaskInstance* instance = host.Init("server");
  ASSERT_NE(instance, nullptr);
  m_sink.Clear();
  EXPECT_EQ(RGCTaskHost::CallSlot(instance, 0, 0, 0), 0);
  EXPECT_EQ(RGCTaskHost::CallSlot(instance, RGC_OPERATION_SLOTS, 0, 0), 0);
  EXPECT_EQ(RGCTaskHost::CallSlot(nullptr, 3, 0, 0), 0);
  EXPECT_TRUE(m_sink.Events().empty());
  host.Term(instance);
}

// The base class's own table, reached the same way: every operation answers 1.
class BaseOnlyTask final : public RGCTaskInstance {
 public:
  BaseOnlyTask() : RGCTaskInstance(21, "server", nullptr, nullptr) {}
};

TEST_F(TaskHostTest, BaseTableAnswersOneInEverySlot) {
  BaseOnlyTask task;
  for (unsigned slot = 1; slot < RGC_OPERATION_SLOTS; ++slot) {
    // The answer 1 also proves the slot was called, since a refused slot gives 0.
    EXPECT_EQ(RGCTaskHost::CallSlot(&task, slot, 5, 6), 1) << slot;
  }
}

}  // namespace
