// User requests: the command the host receives and what is written back into
// the scanner's buffer object for each kind of reply.
#include <functional>

#include "tests/component/ComponentHarness.h"

namespace {

// Posts user requests to the scan task of a started instance and checks both directions: the
// command bytes that reach the host, and the question's buffer after the host has answered. A
// command is a 32-bit code, a 32-bit length and the question itself; a reply has the same layout,
// and its payload goes back over the question. The fixture starts the instance and then empties
// the recorded commands and traces, so each test sees just its own request. Later tests vary the
// reply, make the framework calls fail, and fail heap allocations one after another.
typedef std::vector<std::string> Lines;

class UserRequestsTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    // The instance must be running before the task is fetched, as the task is the scan task
    // created last.
    instance = StartedInstance(SettingsBlobBytes({{1005, PlainPolicy()}}));
    ASSERT_NE(instance, nullptr);
    task = HVControlLastScanTask();
    // Starting up may leave events and traces of its own; the tests compare whole lists, so both
    // are emptied last.
    ClearHost();
    ClearTraces();
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp has failed, and then there is no instance to
    // end.
    if (instance != nullptr) host.Term(instance);
    ComponentTest::TearDown();
  }
  void ReplyWith(const ByteVector& reply) {
    // The reply is captured by value, because the responder runs after this method has returned.
    // Returning true means that the host answered, even if the reply is empty.
    sink.SetResponder([reply](const uint8_t*, unsigned long, ByteVector& out) {
      out = reply;
      return true;
    });
  }

  RGCTaskInstance* instance = nullptr;
  hOBJECT task = nullptr;
};

// Byte i is 0xA0 + i, so 20 bytes run from 0xA0 to 0xB3. Each position differs, which shows up
// shifted or partly overwritten content.
ByteVector Question(size_t size) {
  ByteVector bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return bytes;
}

TEST_F(UserRequestsTest, TwentyByteQuestionIsSentAsTwentyEightByteCommand) {
  const ByteVector question = Question(20);
  HVControlPostRequest(task, 0x89d00ddfu, question);
  const std::vector<RGCHostEvent> commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].bytes, ByteWriter().U32(0x1001).U32(20).Raw(question).Bytes());
  // 4 bytes of code, 4 of length and 20 of question make 28. The reply size passed to the host
  // starts out as the size of the command.
  EXPECT_EQ(commands[0].replySizeAtCall, 28u);
  EXPECT_EQ(ComponentTraces(),
            Lines({"Redaraz request \"ODS_DELETEDIALOG\".", "Buffer read. Size = 20",
                   "Request buffer serialized. Size = 28", "Command finished. Size = 0",
                   "Redaraz request \"ODS_DELETEDIALOG\" finished."}));
}

TEST_F(UserRequestsTest, EmptyQuestionIsTheEightByteCommand) {
  // Recording has to be on before the request is posted, since the calls are read back afterwards.
  HVControlRecordCalls(true, true);
  HVControlPostRequest(task, 0xce48678bu, {});
  const std::vector<RGCHostEvent> commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].bytes, ByteWriter().U32(0x1004).U32(0).Bytes());
  EXPECT_EQ(commands[0].replySizeAtCall, 8u);
  // The question is read from offset 0 into a block of the module heap like
  // any other, here of 0 bytes: the framework is never handed a null buffer.
  std::vector<HVCall> reads;
  std::vector<HVCall> sizes;
  bool emptyBlockAsked = false;
  for (const HVCall& call : HVControlCalls()) {
    // Only allocations seen before the first read count, as the block must exist by the time it is
    // read into.
    if (call.op == HVOp::HeapAllocMem && call.args == std::vector<uint64_t>({0}) && reads.empty())
      emptyBlockAsked = true;
    if (call.op == HVOp::IOSeekRead) reads.push_back(call);
    if (call.op == HVOp::IOGetSize) sizes.push_back(call);
  }
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].args, std::vector<uint64_t>({0}));  // size type 0
  ASSERT_EQ(reads.size(), 1u);
  // The third argument is the buffer address, which differs from run to run; comparing it with
  // itself leaves just the two zeros to be checked here.
  EXPECT_EQ(reads[0].args, std::vector<uint64_t>({0, 0, reads[0].args[2]}));
  EXPECT_NE(reads[0].args[2], 0u);
  EXPECT_TRUE(emptyBlockAsked);
}

// Two ids share code 0x1000. The last id has a code but no name, so its trace lines carry an empty
// one.
TEST_F(UserRequestsTest, EveryRequestIdBecomesItsCode) {
  const struct {
    uint32_t id;
    uint32_t code;
    const char* name;
  } cases[] = {
      {0x02f4d8d1u, 0x1000, "ODS_DISINFECTDIALOG"},   {0x32cc04ccu, 0x1000, "ODS_DISINFECTDIALOG"},
      {0x89d00ddfu, 0x1001, "ODS_DELETEDIALOG"},      {0x6ff165e8u, 0x1002, "ODS_DELETEFAILEDDIALOG"},
      {0x62a6442bu, 0x1003, "ODS_CURELOCKEDFAILEDIALOG"}, {0xce48678bu, 0x1004, "ODS_PASSWORDDIALOG"},
      {0xb8c540a2u, 0x1005, "ODS_SECTOROVERWRITEDIALOG"}, {0x8c32a0f4u, 0x1006, "ODS_BACKUP"},
      {0x616fff40u, 0x1007, "ODS_QUARANTINE"},        {0x49b37e0cu, 0x1008, "ODS_DELAYASK"},
      {0xf1d509efu, 0x1009, ""},
  };
  for (const auto& c : cases) {
    // Without clearing, the commands of earlier cases would add up and the count of one would fail
    // from the second case on.
    ClearHost();
    ClearTraces();
    HVControlPostRequest(task, c.id, {1});
    const std::vector<RGCHostEvent> commands = Commands();
    ASSERT_EQ(commands.size(), 1u) << std::hex << c.id;
    EXPECT_EQ(commands[0].code, c.code) << std::hex << c.id;
    const Lines traces = ComponentTraces();
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.front(), std::string("Redaraz request \"") + c.name + "\".");
    EXPECT_EQ(traces.back(), std::string("Redaraz request \"") + c.name + "\" finished.");
  }
}

// What each kind of reply writes back over a 20-byte question.
struct ReplyCase {
  const char* name;
  // False means no answer at all, which differs from an empty answer: the first causes no write,
  // the second causes one.
  bool replies;
  // The whole reply as the host gives it, header included, not just its payload.
  ByteVector reply;
  ByteVector expectedContent;
  int replySize;  // as traced after the call
  unsigned long writes;  // SeekWrite calls on the buffer object: one for every reply
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const ReplyCase& value, std::ostream* out) { *out << value.name; }

class ReplyTest : public UserRequestsTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, WritesBackThePayload) {
  const ReplyCase& reply = GetParam();
  if (reply.replies) {
    ReplyWith(reply.reply);
  } else {
    sink.SetResponder([](const uint8_t*, unsigned long, ByteVector&) { return false; });
  }
  // Both counters run on across calls, so they are read before the request and compared as
  // differences.
  const long blocks = HVControlHeapLiveBlocks();
  const unsigned long writes = HVControlCallCount(HVOp::IOSeekWrite);
  EXPECT_EQ(HVControlPostRequest(task, 0x02f4d8d1u, Question(20)), reply.expectedContent);
  EXPECT_TRUE(Traced("Command finished. Size = " + std::to_string(reply.replySize)));
  EXPECT_EQ(HVControlCallCount(HVOp::IOSeekWrite) - writes, reply.writes);
  EXPECT_EQ(HVControlHeapLiveBlocks(), blocks);
}

// The count may be at most 20, the size of the question. Overwritten(12, 0x55) gives twelve bytes
// 0x55 followed by the untouched 0xAC to 0xB3.
ByteVector Overwritten(size_t count, uint8_t fill) {
  ByteVector content = Question(20);
  for (size_t i = 0; i < count; ++i) content[i] = fill;
  return content;
}

// The traced size covers the 8 header bytes: 12 + 8 = 20 and 24 + 8 = 32. A payload longer than
// the question makes the content grow to 24 bytes. Replies too short for a payload, or stating 100
// bytes where 4 follow, still cause the one write, but the question stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReplyTest,
    ::testing::Values(
        ReplyCase{"NoReply", false, {}, Question(20), 0, 0},
        ReplyCase{"EmptyReplyKeepsTheQuestion", true, {}, Question(20), 0, 1},
        ReplyCase{"TwelveBytePayload", true, HostReply(0xdead, ByteVector(12, 0x55)),
                  Overwritten(12, 0x55), 20, 1},
        ReplyCase{"LongerThanTheQuestion", true, HostReply(0, ByteVector(24, 0x66)),
                  ByteVector(24, 0x66), 32, 1},
        ReplyCase{"OneByte", true, {1}, Question(20), 1, 1},
        ReplyCase{"ThreeBytes", true, {1, 2, 3}, Question(20), 3, 1},
        ReplyCase{"CodeOnly", true, {1, 0, 0, 0}, Question(20), 4, 1},
        ReplyCase{"StatedLengthPastTheEnd", true,
                  ByteWriter().U32(0).U32(100).Raw(ByteVector(4, 0x77)).Bytes(), Question(20), 12, 1}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(UserRequestsTest, MissingObjectOrFailingReadAsksNothing) {
  uint32_t length = 0;
  EXPECT_EQ(HVControlPostRaw(task, 0x54F442B2u, 0x02f4d8d1u, nullptr, nullptr, &length), 1);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(ComponentTraces(), Lines({"Redaraz request \"ODS_DISINFECTDIALOG\".",
                                      "Redaraz request \"ODS_DISINFECTDIALOG\" finished."}));

  // Whichever step fails, the size query or the read, the question stays unchanged and the host is
  // not asked.
  for (HVOp op : {HVOp::IOGetSize, HVOp::IOSeekRead}) {
    ClearTraces();
    HVControlFail(op, -1);
    EXPECT_EQ(HVControlPostRequest(task, 0x02f4d8d1u, Question(6)), Question(6)) << HVOpName(op);
    HVControlClearFaults();
    EXPECT_TRUE(Commands().empty());
    // Just the opening and finishing lines remain; nothing is traced about a buffer read or a
    // command.
    EXPECT_EQ(ComponentTraces().size(), 2u);
  }
}

class UserRequestHeapFaultTest : public UserRequestsTest {
 protected:
  uint32_t ConfiguredTraceLevel() const override { return 5; }
};

TEST_F(UserRequestHeapFaultTest, FailureIsTracedFreedAndClosed) {
  ReplyWith(HostReply(0, ByteVector(4, 0x11)));
  bool handled = false;
  // Each round lets skip allocations succeed and fails the next one, which moves the failure
  // through the request step by step.
  for (int skip = 0; skip < 60; ++skip) {
    ClearTraces();
    const long blocks = HVControlHeapLiveBlocks();
    HVControlHeapFailAlloc(skip, 1);
    HVControlPostRequest(task, 0x02f4d8d1u, Question(8));
    // Disarmed at once, so that a failure the request never reached does not hit a later
    // allocation.
    HVControlHeapFailAlloc(0, 0);
    if (Traced("Exception \"Not enough memory\". Module "
               "\"O:\\Components\\Windows\\OnDemandComponent\\OnDemandComponent\". Line 671")) {
      // Not every round has to end in this handler, but at least one must, or the test would pass
      // without having exercised it.
      handled = true;
      EXPECT_TRUE(Traced("Redaraz request \"ODS_DISINFECTDIALOG\" finished.")) << skip;
    }
    // Checked in every round, whether or not the failure was reached: the request must leave as
    // many live blocks as it found.
    EXPECT_EQ(HVControlHeapLiveBlocks(), blocks) << "allocation " << skip;
  }
  EXPECT_TRUE(handled);
}

}  // namespace
