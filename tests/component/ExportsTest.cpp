// Creating and ending instances through the two exports.
#include <stdio.h>

#include "tests/component/ComponentHarness.h"

namespace {

std::string Hex(const void* pointer) {
  char text[32];
  snprintf(text, sizeof(text), "%#x", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

class ExportsTest : public ComponentTest {};

TEST_F(ExportsTest, InitAndTermTraceTheirStepsAndOwnTheInstance) {
  const long before = RGCLiveInstances();
  RGCTaskInstance* instance = Init("Server-1");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(RGCLiveInstances(), before + 1);

  hOBJECT root = nullptr;
  ASSERT_GE(HVGetRoot(&root), 0);
  const std::vector<std::string> expectedInit = {
      "Component init started. Server name \"Server-1\"",
      "Got root. Value = " + Hex(root),
      "Component instance created",
      "Component init finished. Result = " + Hex(instance),
  };
  EXPECT_EQ(ComponentTraces(), expectedInit);

  ClearTraces();
  host.Term(instance);
  EXPECT_EQ(RGCLiveInstances(), before);
  const std::vector<std::string> expectedTerm = {"Component deinit started",
                                                 "Component deinit finished"};
  EXPECT_EQ(ComponentTraces(), expectedTerm);
}

TEST_F(ExportsTest, NullServerNameTracesAnEmptyName) {
  RGCTaskInstance* instance = Init(nullptr);
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(Traced("Component init started. Server name \"\""));
  host.Term(instance);
}

// The base is constructed with version 21, the server name as given (null
// included) and an allocator pair that serves blocks of the framework heap.
TEST_F(ExportsTest, TheBaseGetsTheVersionTheServerNameAndTheModuleHeap) {
  for (const char* name : {"QVServer", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name != nullptr ? name : "(null)");
    RGCClearConstructions();
    RGCTaskInstance* instance = Init(name);
    ASSERT_NE(instance, nullptr);
    const std::vector<RGCConstruction> made = RGCConstructions();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].version, 21ul);
    EXPECT_EQ(made[0].hasServerName, name != nullptr);
    EXPECT_EQ(made[0].serverName, name != nullptr ? name : "");
    ASSERT_NE(made[0].allocFn, nullptr);
    ASSERT_NE(made[0].freeFn, nullptr);
    typedef void* (*AllocFn)(unsigned long);
    typedef void (*FreeFn)(void*);
    const long blocks = HVControlHeapLiveBlocks();
    void* block = reinterpret_cast<AllocFn>(made[0].allocFn)(24);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(HVControlHeapLiveBlocks(), blocks + 1);
    reinterpret_cast<FreeFn>(made[0].freeFn)(block);
    EXPECT_EQ(HVControlHeapLiveBlocks(), blocks);
    host.Term(instance);
  }
}

TEST_F(ExportsTest, RootAndPropertyAreObtainedOnceAndEachInstanceHoldsTheHeap) {
  const long heaps = HVControlHeapObjectsOpen();
  RGCTaskInstance* first = Init();
  RGCTaskInstance* second = Init();
  RGCTaskInstance* third = Init();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  // One root call per trace-session open, one more for the component's own root.
  EXPECT_EQ(HVControlCallCount(HVOp::GetRoot), 4u);
  EXPECT_EQ(HVControlCallCount(HVOp::RegisterCustomPropId), 1u);
  EXPECT_NE(HVControlCustomPropId("OnDemandPropIdTaskObject"), 0u);
  EXPECT_EQ(TraceCount("Component instance created"), 3u);
  size_t gotRoot = 0;
  for (const std::string& line : ComponentTraces()) gotRoot += line.rfind("Got root.", 0) == 0;
  EXPECT_EQ(gotRoot, 1u);

  EXPECT_EQ(HVControlHeapObjectsOpen(), heaps + 1);
  host.Term(first);
  host.Term(second);
  EXPECT_EQ(HVControlHeapObjectsOpen(), heaps + 1);
  host.Term(third);
  EXPECT_EQ(HVControlHeapObjectsOpen(), heaps);
}

TEST_F(ExportsTest, EndingTheMiddleOfThreeLeavesTheOthersInPlace) {
  const ByteVector blob = SettingsBlobBytes({{1005, PlainPolicy()}});
  RGCTaskInstance* instances[3];
  hOBJECT tasks[3];
  for (int i = 0; i < 3; ++i) {
    instances[i] = StartedInstance(blob);
    ASSERT_NE(instances[i], nullptr);
    tasks[i] = HVControlLastScanTask();
  }
  const long live = RGCLiveInstances();

  host.Term(instances[1]);
  EXPECT_EQ(RGCLiveInstances(), live - 1);
  EXPECT_TRUE(HVControlObjectOpen(tasks[0]));
  EXPECT_FALSE(HVControlObjectOpen(tasks[1]));
  EXPECT_TRUE(HVControlObjectOpen(tasks[2]));

  // Ending it again finds nothing; the two left still work and end one by one.
  host.Term(instances[1]);
  EXPECT_EQ(RGCLiveInstances(), live - 1);
  EXPECT_EQ(host.Pause(instances[0]), 1);
  EXPECT_EQ(host.Pause(instances[2]), 1);

  host.Term(instances[2]);
  EXPECT_TRUE(HVControlObjectOpen(tasks[0]));
  EXPECT_FALSE(HVControlObjectOpen(tasks[2]));
  host.Term(instances[0]);
  EXPECT_FALSE(HVControlObjectOpen(tasks[0]));
  EXPECT_EQ(RGCLiveInstances(), live - 3);
}

TEST_F(ExportsTest, EndingAPointerThatIsNoInstanceChangesNothing) {
  const long heaps = HVControlHeapObjectsOpen();
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  const long live = RGCLiveInstances();
  int notAnInstance = 0;

  for (RGCTaskInstance* pointer : {reinterpret_cast<RGCTaskInstance*>(&notAnInstance),
                                   static_cast<RGCTaskInstance*>(nullptr)}) {
    ClearTraces();
    host.Term(pointer);
    const std::vector<std::string> expected = {"Component deinit started",
                                               "Component deinit finished"};
    EXPECT_EQ(ComponentTraces(), expected);
    EXPECT_EQ(RGCLiveInstances(), live);
    // The live instance keeps its heap.
    EXPECT_EQ(HVControlHeapObjectsOpen(), heaps + 1);
  }

  EXPECT_EQ(Start(instance, SettingsBlobBytes({{1005, PlainPolicy()}})), 1);
  host.Term(instance);
  EXPECT_EQ(RGCLiveInstances(), live - 1);
  EXPECT_EQ(HVControlHeapObjectsOpen(), heaps);
}

TEST_F(ExportsTest, InstancesTheHostNeverEndedAreDestroyedAtUnload) {
  // Instances without a scan task: closing one waits for the framework's task
  // thread, which a Windows loader would not let run while it unloads a DLL.
  const long before = RGCLiveInstances();
  ASSERT_NE(Init(), nullptr);
  ASSERT_NE(Init(), nullptr);
  EXPECT_EQ(RGCLiveInstances(), before + 2);

  host.Unload();
  EXPECT_EQ(RGCLiveInstances(), before);
  Reload();
}

TEST_F(ExportsTest, RootFailureGivesNullAndTheNextCallTriesAgain) {
  // The trace session's own root call succeeds; the component's fails.
  HVControlFail(HVOp::GetRoot, -5, 1, 1);
  EXPECT_EQ(Init(), nullptr);
  EXPECT_TRUE(Traced("Cannot get root. Error = 0xfffffffb"));
  EXPECT_TRUE(Traced("Component init finished. Result = 0"));
  EXPECT_FALSE(Traced("Component instance created"));
  host.Term(nullptr);

  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  host.Term(instance);
}

// A root call that succeeds without giving a root is a failure too; it is
// traced with its result, 0, and nothing is taken or registered.
TEST_F(ExportsTest, NullRootGivesNullAndTheNextCallTriesAgain) {
  // The trace session's own root call gets the root; the component's gets none.
  HVControlGetRootGivesNull(1, 1);
  const long heaps = HVControlHeapObjectsOpen();
  const long before = RGCLiveInstances();
  HVControlRecordCalls(true);
  EXPECT_EQ(Init(), nullptr);
  EXPECT_TRUE(Traced("Cannot get root. Error = 0"));
  EXPECT_TRUE(Traced("Component init finished. Result = 0"));
  EXPECT_FALSE(Traced("Got root. Value = 0"));
  EXPECT_EQ(RGCLiveInstances(), before);
  for (const HVCall& call : HVControlCalls())
    EXPECT_NE(call.op, HVOp::RegisterCustomPropId) << "nothing is registered on a null root";
  host.Term(nullptr);
  EXPECT_EQ(HVControlHeapObjectsOpen(), heaps);

  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  host.Term(instance);
}

TEST_F(ExportsTest, PropertyRegistrationFailureGivesNullAndIsRetried) {
  HVControlFail(HVOp::RegisterCustomPropId, -3, 0, 1);
  const long heaps = HVControlHeapObjectsOpen();
  const long before = RGCLiveInstances();
  EXPECT_EQ(Init(), nullptr);
  EXPECT_EQ(RGCLiveInstances(), before);
  EXPECT_TRUE(Traced("Component init finished. Result = 0"));
  host.Term(nullptr);

  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(HVControlCallCount(HVOp::RegisterCustomPropId), 2u);
  host.Term(instance);
  // Neither call left a heap reference behind.
  EXPECT_EQ(HVControlHeapObjectsOpen(), heaps);
}

TEST_F(ExportsTest, ZeroBaseWordDiscardsTheInstance) {
  const long heaps = HVControlHeapObjectsOpen();
  const long before = RGCLiveInstances();
  RGCFailNextConstructions(1);
  EXPECT_EQ(Init(), nullptr);
  EXPECT_EQ(RGCLiveInstances(), before);
  EXPECT_FALSE(Traced("Component instance created"));
  EXPECT_TRUE(Traced("Component init finished. Result = 0"));
  host.Term(nullptr);
  EXPECT_EQ(HVControlHeapObjectsOpen(), heaps);
}

TEST_F(ExportsTest, TraceLevelZeroTracesNothingAndWorksTheSame) {
  HVControlRegistrySetDWord("Software\\QuenvarLab\\Components\\101", "TraceLevel", 0);
  Reload();
  ClearTraces();
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  host.Term(instance);
  EXPECT_TRUE(AllTraces().empty());
}

// Every allocation of an Init/Term pair made to fail in turn: no exception
// reaches the host, no instance is lost, and the exports' own handlers show
// up where the failure falls inside them.
class ExportsHeapFaultTest : public ComponentTest {
 protected:
  uint32_t ConfiguredTraceLevel() const override { return 1; }
};

TEST_F(ExportsHeapFaultTest, EveryAllocationFailureIsContained) {
  const long before = RGCLiveInstances();
  bool initHandler = false;
  bool termHandler = false;
  for (int skip = 0; skip < 60; ++skip) {
    Reload();
    ClearTraces();
    HVControlHeapFailAlloc(skip, 1);
    RGCTaskInstance* instance = Init();
    host.Term(instance);
    HVControlHeapFailAlloc(0, 0);
    EXPECT_EQ(RGCLiveInstances(), before) << "allocation " << skip;
    initHandler |= Traced(
        "Exception \"Not enough memory\". Module "
        "\"O:\\Components\\Windows\\OnDemandComponent\\OnDemandComponent\". Line 817");
    // A release whose count line cannot be allocated passes that memory
    // failure out to the export's handler.
    termHandler |= Traced(
        "Exception \"Not enough memory\". Module "
        "\"O:\\Components\\Windows\\OnDemandComponent\\OnDemandComponent\". Line 842");
  }
  EXPECT_TRUE(initHandler);
  EXPECT_TRUE(termHandler);
}

}  // namespace

namespace {

TEST_F(ExportsTest, EndingEveryInstanceLeavesNoBlockInTheFrameworkHeap) {
  const long blocks = HVControlHeapLiveBlocks();
  const ByteVector blob = SettingsBlobBytes({{1005, PlainPolicy()}, {1009, U32Bytes(104)}});
  std::vector<RGCTaskInstance*> instances;
  for (int i = 0; i < 3; ++i) {
    instances.push_back(StartedInstance(blob));
    ASSERT_NE(instances.back(), nullptr);
    const ByteVector event = EventBuffer(104, 1, 2, {{1, 2, true, u"file"}});
    HVControlPostMessage(HVControlLastScanTask(), MSG_SCAN_EVENT, event.data(),
                         static_cast<uint32_t>(event.size()));
  }
  EXPECT_GT(HVControlHeapLiveBlocks(), blocks);
  // Ended in another order than created.
  host.Term(instances[1]);
  host.Term(instances[0]);
  host.Term(instances[2]);
  EXPECT_EQ(HVControlHeapLiveBlocks(), blocks);
}

}  // namespace

namespace {

// The host's library calls the allocator pair it was given from its own
// frames, which another compiler may have built and which an exception of
// this one cannot unwind: the pair answers a failure with a null block.
TEST_F(ExportsTest, TheBaseGetsAnAllocatorPairThatNeverThrows) {
  const long blocks = HVControlHeapLiveBlocks();
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  RGCAllocFn allocFn = nullptr;
  RGCFreeFn freeFn = nullptr;
  RGCLastAllocator(&allocFn, &freeFn);
  ASSERT_NE(allocFn, nullptr);
  ASSERT_NE(freeFn, nullptr);

  struct Case {
    const char* what;
    unsigned long size;
    bool heapFails;
    bool block;
  };
  const Case cases[] = {
      {"a small block", 64, false, true},
      {"an empty block", 0, false, true},
      // A 32-bit process has no room for it; a 64-bit one may well give it.
      {"more than a 32-bit heap holds", 0xFFFFFFF0ul, false, false},
      {"the framework heap gives no block", 64, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.size > 0x7FFFFFFFul && sizeof(void*) > 4) continue;
    if (c.heapFails) HVControlHeapFailAlloc(0, 1);
    void* block = reinterpret_cast<void*>(1);
    EXPECT_NO_THROW(block = allocFn(c.size));
    HVControlHeapFailAlloc(0, 0);
    EXPECT_EQ(block != nullptr, c.block);
    if (block != nullptr) {
      memset(block, 0xA5, c.size);
      EXPECT_NO_THROW(freeFn(block));
    }
  }
  EXPECT_NO_THROW(freeFn(nullptr));
  host.Term(instance);
  EXPECT_EQ(HVControlHeapLiveBlocks(), blocks);
}

}  // namespace
