// State reporting of the task instance: names for trace lines, and any code
// recorded and sent as it is.
#include <string>

#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "tests/component/ComponentHarness.h"
#include "tests/component/InternalsHarness.h"

namespace {

std::u16string Text(const WideChar* text) {
  std::u16string out;
  for (; *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

TEST(TaskStateNameTest, NamesEveryCodeAndNothingElse) {
  const std::u16string names[] = {u"TS_UNKNOWN", u"TS_RUNNING", u"TS_DONE",     u"TS_FAILED",
                                  u"TS_ABORTED", u"TS_PAUSED",  u"TS_STARTING", u"TS_STOPING",
                                  u"TS_ERREXEC", u"TS_RESTARTING"};
  for (unsigned long code = 0; code < 10; ++code)
    EXPECT_EQ(Text(COnDemandTask::TaskStateName(code)), names[code]) << code;
  EXPECT_EQ(Text(COnDemandTask::TaskStateName(10)), u"");
  EXPECT_EQ(Text(COnDemandTask::TaskStateName(0xFFFFFFFFul)), u"");
}

class SetStateTest : public ModuleHeapTest {
 protected:
  void SetUp() override {
    ModuleHeapTest::SetUp();
    RGCSetHostSink(&sink);
  }
  void TearDown() override {
    RGCSetHostSink(nullptr);
    ModuleHeapTest::TearDown();
  }
  RGCRecordingSink sink;
};

TEST_F(SetStateTest, RecordsAndSendsAnyCode) {
  ComponentTraceScope traces(5);
  COnDemandTask task("states");
  EXPECT_EQ(task.State, 0);
  for (unsigned long state : {6ul, 42ul, 1ul}) {
    task.SetState(state);
    EXPECT_EQ(static_cast<unsigned long>(task.State), state);
  }
  EXPECT_EQ(sink.States(), std::vector<unsigned long>({6, 42, 1}));
  // A code without a name is traced with an empty one.
  EXPECT_EQ(traces.Count("Set task state \"TS_STARTING\"\n"), 1u);
  EXPECT_EQ(traces.Count("Set task state \"\"\n"), 1u);
  EXPECT_EQ(traces.Count("Set task state \"TS_RUNNING\"\n"), 1u);
}

// A state whose own trace line cannot be allocated is recorded and sent all
// the same, and the failure is traced with the line of SetState.
TEST_F(SetStateTest, StateWhoseLineCannotBeAllocatedIsStillRecordedAndSent) {
  ComponentTraceScope traces(5);
  COnDemandTask task("states");
  HVControlHeapFailAlloc(0, 1);
  task.SetState(TS_DONE);
  HVControlHeapFailAlloc(0, 0);
  EXPECT_EQ(static_cast<unsigned long>(task.State), 2ul);
  EXPECT_EQ(sink.States(), std::vector<unsigned long>({2}));
  EXPECT_EQ(traces.Count("Set task state"), 0u);
  EXPECT_EQ(traces.Count("Exception \"Not enough memory\". Module "
                         "\"O:\\Components\\Windows\\OnDemandComponent\\OnDemandComponent\". "
                         "Line 272\n"),
            1u);
}

}  // namespace
