// The calls the component makes into the framework and the report database,
// with their arguments, and their order against what the host receives, read
// from the stand-ins' call records.
#include <stdint.h>

#include <string>
#include <vector>

#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "hostsim/hv_remote/HVControl.h"
#include "hostsim/jrn/JrnControl.h"
#include "tests/support/TempDir.h"
#include "tests/component/ComponentHarness.h"

namespace {

typedef std::vector<uint64_t> Args;

uint64_t Value(const void* pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

hOBJECT Root() {
  hOBJECT root = nullptr;
  EXPECT_GE(HVGetRoot(&root), 0);
  return root;
}

// The recorded calls of these operations, in order.
std::vector<HVCall> CallsOf(const std::vector<HVOp>& ops) {
  std::vector<HVCall> calls;
  for (const HVCall& call : HVControlCalls()) {
    for (HVOp op : ops) {
      if (call.op == op) {
        calls.push_back(call);
        break;
      }
    }
  }
  return calls;
}

std::vector<HVOp> Ops(const std::vector<HVCall>& calls) {
  std::vector<HVOp> ops;
  for (const HVCall& call : calls) ops.push_back(call.op);
  return ops;
}

class FrameworkCallsTest : public ComponentTest {
 protected:
  ByteVector Blob(const std::vector<uint32_t>& forward = {}) {
    ByteVector codes;
    for (uint32_t code : forward) {
      const ByteVector bytes = U32Bytes(code);
      codes.insert(codes.end(), bytes.begin(), bytes.end());
    }
    return SettingsBlobBytes({{1005, PlainPolicy()},
                              {1006, TextBytes(dir.File("report.jrn"))},
                              {1008, U32Bytes(1)},
                              {1009, codes}});
  }
  TempDir dir;
};

TEST_F(FrameworkCallsTest, InitRegistersThePropertyOnTheRootAsAPointer) {
  HVControlRecordCalls(true);
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  const std::vector<HVCall> calls = CallsOf({HVOp::RegisterCustomPropId});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].object, Root());
  EXPECT_EQ(calls[0].text, "OnDemandPropIdTaskObject");
  EXPECT_EQ(calls[0].args, Args({0xC00000u}));
  // A second instance reuses the id.
  RGCTaskInstance* second = Init();
  EXPECT_EQ(CallsOf({HVOp::RegisterCustomPropId}).size(), 1u);
  host.Term(second);
  host.Term(instance);
}

// The module heap's first reference creates the framework heap on the root,
// whichever caller takes it: the trace session, or the instance when the
// session could not get the root.
TEST_F(FrameworkCallsTest, TheFirstHeapReferenceCreatesTheFrameworkHeapOnTheRoot) {
  for (bool sessionGetsRoot : {true, false}) {
    SCOPED_TRACE(sessionGetsRoot ? "session gets the root" : "session gets no root");
    Reload();
    HVControlReset();
    HVControlRecordCalls(true);
    if (!sessionGetsRoot) HVControlFail(HVOp::GetRoot, -1, 0, 1);
    RGCTaskInstance* instance = Init();
    ASSERT_NE(instance, nullptr);
    std::vector<HVCall> heaps;
    for (const HVCall& call : CallsOf({HVOp::ObjectCreateQuick}))
      if (!call.args.empty() && call.args[0] == HV_IID_HEAP) heaps.push_back(call);
    ASSERT_EQ(heaps.size(), 1u);
    EXPECT_EQ(heaps[0].object, Root());
    EXPECT_EQ(heaps[0].args, Args({HV_IID_HEAP, HV_PID_HEAP, 0}));
    host.Term(instance);
    EXPECT_EQ(HVControlHeapObjectsOpen(), 0);
  }
}

TEST_F(FrameworkCallsTest, StartMakesItsCallsWithTheirArguments) {
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  const uint32_t propId = HVControlCustomPropId("OnDemandPropIdTaskObject");
  ASSERT_NE(propId, 0u);
  HVControlRecordCalls(true);
  JrnControlRecordCalls(true);
  ASSERT_EQ(Start(instance, Blob()), 1);

  const std::vector<HVCall> calls = HVControlCalls();
  ASSERT_EQ(Ops(calls),
            std::vector<HVOp>({HVOp::ObjectCreateQuick, HVOp::ObjectCreate, HVOp::PropertySetDWord,
                               HVOp::ObjectCreateDone, HVOp::RegisterMsgHandler,
                               HVOp::PropertySetPtr, HVOp::TaskStart}));
  hOBJECT root = Root();
  hOBJECT task = HVControlLastScanTask();
  ASSERT_NE(task, nullptr);
  hOBJECT receiver = calls[2].object;
  EXPECT_EQ(calls[0].object, root);
  EXPECT_EQ(calls[0].args, Args({59000, 59000, 0}));
  EXPECT_EQ(calls[1].object, root);
  EXPECT_EQ(calls[1].args, Args({9, 0, 0}));
  ASSERT_EQ(calls[2].args.size(), 2u);
  EXPECT_EQ(calls[2].args[0], 0x21F01000u);
  EXPECT_NE(calls[2].args[1], 0u);
  EXPECT_EQ(calls[3].object, receiver);
  EXPECT_EQ(calls[4].object, receiver);
  EXPECT_EQ(calls[4].args, Args({0x54F442B2u, 1, Value(task), 59000, 59000, 0, 0}));
  EXPECT_EQ(calls[5].object, task);
  EXPECT_EQ(calls[5].args, Args({propId, Value(instance)}));
  EXPECT_EQ(calls[6].object, task);
  EXPECT_EQ(calls[6].args, Args({PlainPolicy().size()}));

  // The report database is created with the fixed layout.
  const std::vector<JrnCall> reports = JrnControlCalls();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].op, JrnCall::Create);
  EXPECT_EQ(reports[0].fileName, dir.File("report.jrn"));
  EXPECT_EQ(reports[0].fieldCount, 6);
  EXPECT_EQ(reports[0].indexCount, 3);
  EXPECT_EQ(reports[0].option1, 2);
  EXPECT_EQ(reports[0].option2, 4);
  EXPECT_EQ(reports[0].result, 1);
  host.Term(instance);
}

// Impersonation comes before the report is created under it, the report
// before the forward list, and all of it before the scan starts.
TEST_F(FrameworkCallsTest, StartImpersonatesAppliesTheReportThenTheForwardListThenStarts) {
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  // A forward list of 997 codes takes a block of 3988 bytes, a size nothing
  // else of Start asks for.
  std::vector<uint32_t> forward;
  for (uint32_t code = 0; code < 997; ++code) forward.push_back(5000 + code);
  const ByteVector blob = Blob(forward);
  CallSequence sequence(true);
  sink.SetSequence(&sequence);
  ASSERT_EQ(Start(instance, blob), 1);
  sink.SetSequence(nullptr);

  const size_t registration = sequence.Find("RegisterMsgHandler");
  const size_t link = sequence.Find("PropertySetPtr");
  const size_t impersonate = sequence.Find("Impersonate");
  const size_t report = sequence.Find("jrn Create");
  const size_t list = sequence.Find("HeapAllocMem 3988");
  const size_t start = sequence.Find("TaskStart");
  ASSERT_NE(registration, CallSequence::npos);
  ASSERT_NE(link, CallSequence::npos);
  ASSERT_NE(impersonate, CallSequence::npos);
  ASSERT_NE(report, CallSequence::npos);
  ASSERT_NE(list, CallSequence::npos);
  ASSERT_NE(start, CallSequence::npos);
  EXPECT_LT(registration, link);
  EXPECT_LT(link, impersonate);
  EXPECT_LT(impersonate, report);
  EXPECT_LT(report, list);
  EXPECT_LT(list, start);
  // The first state comes before any of it.
  EXPECT_LT(sequence.Find("Status 6"), sequence.Find("ObjectCreateQuick"));
  host.Term(instance);
}

// The destructor closes the scan task, then releases its plug-in on the root
// with flags 0, then closes the receiver; the report is destroyed without a Close.
TEST_F(FrameworkCallsTest, TermClosesTheTaskReleasesItsPluginThenClosesTheReceiver) {
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(Start(instance, Blob()), 1);
  hOBJECT task = HVControlLastScanTask();
  HVControlRecordCalls(true);
  JrnControlRecordCalls(true);
  // The receiver is the object whose registration names the task.
  const std::vector<std::pair<hOBJECT, uint32_t>> registrations = HVControlRegistrations(task);
  ASSERT_EQ(registrations.size(), 1u);
  hOBJECT receiver = registrations[0].first;
  host.Term(instance);

  // Then the last heap reference closes the framework heap.
  const std::vector<HVCall> calls = CallsOf({HVOp::ObjectClose, HVOp::ReleasePlugins});
  ASSERT_EQ(Ops(calls), std::vector<HVOp>({HVOp::ObjectClose, HVOp::ReleasePlugins,
                                           HVOp::ObjectClose, HVOp::ObjectClose}));
  EXPECT_EQ(calls[0].object, task);
  EXPECT_EQ(calls[1].object, Root());
  EXPECT_EQ(calls[1].args, Args({1, 0, 59000}));
  EXPECT_EQ(calls[2].object, receiver);
  EXPECT_FALSE(HVControlObjectOpen(calls[3].object));
  EXPECT_EQ(HVControlHeapObjectsOpen(), 0);
  EXPECT_TRUE(CallsOf({HVOp::TaskStop}).empty());

  const std::vector<JrnCall> reports = JrnControlCalls();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].op, JrnCall::Destroy);
  EXPECT_EQ(reports[0].result, 1);  // destroyed while open
}

}  // namespace
