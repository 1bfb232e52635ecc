// Scan events and the message dispatch: states set by task events, the bytes
// forwarded to the host, the trace order, and messages that are dropped.
#include <iterator>
#include <vector>

#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "tests/component/ComponentHarness.h"
#include "tests/support/ExpectedEventNames.h"

namespace {

typedef std::vector<unsigned long> StateList;
typedef std::vector<std::string> Lines;

// Each test starts an instance, posts messages through the scan task and then compares what the
// host sink and the trace log recorded. Post returns 1 for handled and dropped messages alike, so
// only those records tell the two apart.
class ScanEventsTest : public ComponentTest {
 protected:
  // Starts an instance whose forward list holds `forward`.
  void StartWithForwardList(const std::vector<uint32_t>& forward) {
    // Each code takes four bytes in chunk 1009, so the list {117, 104} becomes an 8-byte chunk and
    // an empty list a chunk of size 0.
    ByteWriter codes;
    for (uint32_t code : forward) codes.U32(code);
    instance = StartedInstance(SettingsBlobBytes({{1005, PlainPolicy()}, {1009, codes.Bytes()}}));
    ASSERT_NE(instance, nullptr);
    task = HVControlLastScanTask();
    // The tests compare exact counts and whole trace lists, so anything recorded during start-up
    // has to go before the first post.
    ClearHost();
    ClearTraces();
  }
  void TearDown() override {
    // A test that never called StartWithForwardList, or whose start failed, still has a null
    // instance here. The instance is terminated before the base fixture takes down its own part.
    if (instance != nullptr) host.Term(instance);
    ComponentTest::TearDown();
  }
  int Post(const ByteVector& buffer) {
    return HVControlPostMessage(task, MSG_SCAN_EVENT, buffer.data(),
                                static_cast<uint32_t>(buffer.size()));
  }

  RGCTaskInstance* instance = nullptr;
  hOBJECT task = nullptr;
};

// One row of the mapping. state and stateName are read only when setsState is true; the other rows
// fill them with 0 and an empty text.
struct EventState {
  uint32_t code;
  bool setsState;
  unsigned long state;
  const char* stateName;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const EventState& value, std::ostream* out) { *out << "code " << value.code; }

class EventStateTest : public ScanEventsTest, public ::testing::WithParamInterface<EventState> {};

TEST_P(EventStateTest, SetsTheMappedStateOnly) {
  StartWithForwardList({});
  EXPECT_EQ(Post(EventBuffer(GetParam().code)), 1);
  if (GetParam().setsState) {
    // The state number is not the event code: code 3 gives state 5, and codes 1 and 4 both give
    // state 1. Comparing the whole list also catches a state that is set twice.
    EXPECT_EQ(States(), StateList({GetParam().state}));
    EXPECT_TRUE(Traced(std::string("Set task state \"") + GetParam().stateName + "\""));
  } else {
    EXPECT_TRUE(States().empty());
  }
  // With an empty forward list no event may reach the host as a command, whether it sets a state
  // or not.
  EXPECT_TRUE(Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, EventStateTest,
    ::testing::Values(EventState{1, true, 1, "TS_RUNNING"}, EventState{2, true, 2, "TS_DONE"},
                      EventState{3, true, 5, "TS_PAUSED"}, EventState{4, true, 1, "TS_RUNNING"},
                      EventState{5, true, 3, "TS_FAILED"}, EventState{10, true, 4, "TS_ABORTED"},
                      EventState{6, false, 0, ""}, EventState{7, false, 0, ""},
                      EventState{8, false, 0, ""}, EventState{9, false, 0, ""},
                      EventState{101, false, 0, ""}, EventState{104, false, 0, ""},
                      EventState{133, false, 0, ""}, EventState{134, false, 0, ""},
                      EventState{0, false, 0, ""}),
    [](const ::testing::TestParamInfo<EventState>& info) {
      // The code alone forms the test name, so each row needs a different code; googletest rejects
      // duplicate names.
      return "Code" + std::to_string(info.param.code);
    });

TEST_F(ScanEventsTest, EveryObjectEventLeavesTheStateAlone) {
  StartWithForwardList({});
  // Both ends are included, which makes 34 events.
  for (uint32_t code = 101; code <= 134; ++code) EXPECT_EQ(Post(EventBuffer(code)), 1) << code;
  EXPECT_TRUE(States().empty());
  // Searching backwards from position 0 can match only at the start of the line, so a result of 0
  // means the line begins with this text.
  for (const std::string& line : ComponentTraces()) EXPECT_NE(line.rfind("Set task state", 0), 0u) << line;
  // The task events after them still set their states.
  Post(EventBuffer(2));
  EXPECT_EQ(States(), StateList({2}));
}

// Every name of the table, and the codes beside them that have none.
TEST_F(ScanEventsTest, EventNamesInTraces) {
  StartWithForwardList({});
  std::vector<ExpectedEventName> cases(std::begin(kExpectedEventNames), std::end(kExpectedEventNames));
  // Codes without a name are expected to trace an empty pair of quotes in place of the name.
  for (uint32_t code : kUnnamedEventCodes) cases.push_back({code, ""});
  for (const ExpectedEventName& c : cases) {
    // Clearing on each pass makes the first and last lines belong to this one event. Only those
    // two are compared, because an event such as code 1 traces its state change between them.
    ClearTraces();
    Post(EventBuffer(c.code));
    const Lines traces = ComponentTraces();
    ASSERT_FALSE(traces.empty()) << c.code;
    EXPECT_EQ(traces.front(), std::string("Redaraz event \"") + c.name + "\" started.") << c.code;
    EXPECT_EQ(traces.back(), std::string("Redaraz event \"") + c.name + "\" finished.") << c.code;
  }
}

TEST_F(ScanEventsTest, ListedEventReachesTheHostByteForByte) {
  // 104 stands second, so finding it takes a search past the first entry. 103 is left out, and the
  // single command expected below shows that it was not sent.
  StartWithForwardList({117, 104});
  const ByteVector event =
      EventBuffer(104, 7, 8, {{1, 2, true, u"C:\\eicar.com"}, {3, 4, false, u""}});
  Post(event);
  Post(EventBuffer(103, 1, 2));

  const std::vector<RGCHostEvent> commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  // A command is the event code, the event's length in bytes, and then the event as it was posted.
  const ByteVector expected = ByteWriter().U32(104).U32(static_cast<uint32_t>(event.size())).Raw(event).Bytes();
  EXPECT_EQ(commands[0].bytes, expected);
  EXPECT_EQ(commands[0].code, 104u);
  EXPECT_EQ(commands[0].replySizeAtCall, 0u);
}

TEST_F(ScanEventsTest, MalformedEventIsForwardedUnchanged) {
  StartWithForwardList({0x1234});
  // An item count far beyond the bytes, and a text length running past the end.
  const ByteVector event = ByteWriter().U32(0x1234).U32(0).U32(0).U32(0x7fffffff).U32(1).U32(2).U32(400).Bytes();
  EXPECT_EQ(Post(event), 1);
  const std::vector<RGCHostEvent> commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  // The event is seven 32-bit values, 28 bytes, so the command has 36. The length comes from the
  // posted size and not from the counts inside the event.
  EXPECT_EQ(commands[0].bytes,
            ByteWriter().U32(0x1234).U32(static_cast<uint32_t>(event.size())).Raw(event).Bytes());
}

TEST_F(ScanEventsTest, EmptyBufferIsEventZero) {
  StartWithForwardList({0});
  // The pointer has to be valid even though the length is 0, since a null buffer is dropped
  // instead of being read as event 0.
  uint8_t byte = 0;
  EXPECT_EQ(HVControlPostMessage(task, MSG_SCAN_EVENT, &byte, 0), 1);
  const std::vector<RGCHostEvent> commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  // Four zero bytes for the code and four for the length, with no payload after them.
  EXPECT_EQ(commands[0].bytes, ByteVector(8, 0));
  EXPECT_TRUE(States().empty());
  EXPECT_EQ(ComponentTraces(),
            Lines({"Redaraz event \"\" started.", "Redaraz event \"\" finished."}));
}

TEST_F(ScanEventsTest, ReplyToAForwardedEventIsFreedUnread) {
  StartWithForwardList({104});
  sink.SetResponder([](const uint8_t*, unsigned long, ByteVector& reply) {
    reply = HostReply(1, {1, 2, 3});
    return true;
  });
  // Counted after the start, so blocks the running instance holds are on both sides of the
  // comparison. An equal count afterwards means the reply and the command buffer were both
  // released.
  const long blocks = HVControlHeapLiveBlocks();
  Post(EventBuffer(104));
  EXPECT_EQ(Commands().size(), 1u);
  EXPECT_EQ(HVControlHeapLiveBlocks(), blocks);
}

TEST_F(ScanEventsTest, StateIsSetAfterForwardingAndTheClosingTraceComesLast) {
  // Code 1 is both forwarded and mapped to a state, so one post yields the two host events whose
  // order is checked.
  StartWithForwardList({1});
  Post(EventBuffer(1));
  const std::vector<RGCHostEvent> events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, RGCHostEvent::Command);
  EXPECT_EQ(events[1].kind, RGCHostEvent::Status);
  EXPECT_EQ(ComponentTraces(),
            Lines({"Redaraz event \"RG_TM_TASK_STARTED\" started.", "Set task state \"TS_RUNNING\"",
                   "Redaraz event \"RG_TM_TASK_STARTED\" finished."}));
}

TEST_F(ScanEventsTest, StatisticsPassThroughUnchanged) {
  StartWithForwardList({});
  // Nine bytes, sent with an empty forward list: statistics do not depend on that list and get no
  // code or length in front.
  const ByteVector statistics = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(HVControlPostMessage(task, MSG_STATISTICS, statistics.data(),
                                 static_cast<uint32_t>(statistics.size())),
            1);
  const std::vector<RGCHostEvent> passed = Statistics();
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].bytes, statistics);
}

TEST_F(ScanEventsTest, MessagesThatCannotBeHandledAreDropped) {
  // With 0 and 104 both listed, a message wrongly taken as an empty or a complete event would show
  // up as a command.
  StartWithForwardList({0, 104});
  ByteVector event = EventBuffer(104);
  uint32_t length = static_cast<uint32_t>(event.size());

  const unsigned long reads = HVControlCallCount(HVOp::PropertyGetPtr);
  EXPECT_EQ(HVControlPostRaw(task, 0x54F442B2u, 0x12345678u, nullptr, event.data(), &length), 1);
  // An unchanged count shows that an unknown message id is turned away before the instance is
  // looked up from the task.
  EXPECT_EQ(HVControlCallCount(HVOp::PropertyGetPtr), reads);

  for (uint32_t id : {static_cast<uint32_t>(MSG_SCAN_EVENT), static_cast<uint32_t>(MSG_STATISTICS)}) {
    EXPECT_EQ(HVControlPostRaw(task, 0x54F442B2u, id, nullptr, nullptr, &length), 1);
    EXPECT_EQ(HVControlPostRaw(task, 0x54F442B2u, id, nullptr, event.data(), nullptr), 1);
  }
  EXPECT_TRUE(sink.Events().empty());
  EXPECT_TRUE(ComponentTraces().empty());

  // The message class is not examined.
  EXPECT_EQ(HVControlPostRaw(task, 0x1u, MSG_SCAN_EVENT, nullptr, event.data(), &length), 1);
  // The same buffer and length now produce a command, so the silence above came from the id and
  // the null arguments.
  EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(ScanEventsTest, SenderWithoutInstanceIsIgnored) {
  // The link from the scan task to the instance is never made.
  HVControlFail(HVOp::PropertySetPtr, -1);
  RGCTaskInstance* unlinked = StartedInstance(
      SettingsBlobBytes({{1005, PlainPolicy()}, {1009, U32Bytes(1)}}));
  // Cleared before the assertion, which would leave the test early and keep the fault armed.
  HVControlClearFaults();
  ASSERT_NE(unlinked, nullptr);
  hOBJECT unlinkedTask = HVControlLastScanTask();
  ClearHost();
  ClearTraces();
  // Code 1 is on the list and maps to a state, so with a link this post would leave a command, a
  // state and traces.
  EXPECT_EQ(HVControlPostMessage(unlinkedTask, MSG_SCAN_EVENT, EventBuffer(1).data(), 16), 1);
  // The request comes back with the bytes it was sent.
  EXPECT_EQ(HVControlPostRequest(unlinkedTask, MSG_DISINFECT_DIALOG, {1, 2}), ByteVector({1, 2}));
  EXPECT_TRUE(sink.Events().empty());
  EXPECT_TRUE(ComponentTraces().empty());
  // This instance is held in a local variable, so TearDown does not terminate it.
  host.Term(unlinked);
}

// Memory failures inside event handling are traced and contained; the
// framework thread gets its normal result.
class ScanEventHeapFaultTest : public ScanEventsTest {
 protected:
  uint32_t ConfiguredTraceLevel() const override { return 1; }
};

TEST_F(ScanEventHeapFaultTest, FailureIsTracedAndTheEventDropped) {
  StartWithForwardList({104});
  const ByteVector event = EventBuffer(104, 1, 2, {{1, 2, true, u"file"}, {3, 4, true, u"virus"}});
  bool handled = false;
  // Each pass moves the failure one allocation further: skip 0 fails the first, skip 3 the fourth.
  // A pass may run out of allocations before the failure is due, so the trace has to appear in at
  // least one pass, not in each.
  for (int skip = 0; skip < 20; ++skip) {
    ClearTraces();
    // Whatever was built when the failure came (items, texts, the payload
    // copy, the command buffer) is given back.
    const long blocks = HVControlHeapLiveBlocks();
    HVControlHeapFailAlloc(skip, 1);
    EXPECT_EQ(Post(event), 1);
    // Disarmed before the checks, so that a failure not yet used up cannot hit a later allocation.
    HVControlHeapFailAlloc(0, 0);
    EXPECT_EQ(HVControlHeapLiveBlocks(), blocks) << "allocation " << skip;
    handled |= Traced(
        "Exception \"Not enough memory\". Module "
        "\"O:\\Components\\Windows\\OnDemandComponent\\OnDemandComponent\". Line 620");
  }
  EXPECT_TRUE(handled);
  // The instance still works afterwards.
  ClearHost();
  Post(event);
  EXPECT_EQ(Commands().size(), 1u);
}

// A message without a sender is dropped, for every kind of message, without
// a property read through the null handle.
TEST(ReceiveMessageTest, NullSenderIsDroppedWithoutReadingAProperty) {
  HVControlReset();
  // Recording starts after the reset, so the list checked at the end holds only calls made by
  // ReceiveMessage.
  HVControlRecordCalls(true);
  ByteVector event = EventBuffer(104);
  uint32_t length = static_cast<uint32_t>(event.size());
  for (uint32_t id : {0x3d823b1eu, 0xc78feb04u, 0x02f4d8d1u, 0xf1d509efu})
    EXPECT_EQ(ReceiveMessage(nullptr, 0x54F442B2u, id, nullptr, nullptr, nullptr, event.data(),
                             &length),
              1)
        << id;
  // An empty record is stricter than no property read: no recorded framework call of any kind was
  // made.
  EXPECT_TRUE(HVControlCalls().empty());
  HVControlReset();
}

}  // namespace
