// The framework's root, object lifecycle, properties, faults and counters.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/Halvic.h"
#include "hostsim/hv_remote/HVControl.h"

namespace {

// Drives the simulated framework from its root object: creating objects in one or two stages,
// closing them, setting properties, releasing plug-ins, and the test controls that inject faults
// and count calls. Faults, counters and the list of released plug-ins outlive a single test, so
// the fixture resets them before and after each one. The reset comes before the root is fetched,
// which leaves exactly one GetRoot call on the counter when a test body starts. The root itself
// stays valid across a reset, and some tests reset halfway and go on using it.
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVControlReset();
    ASSERT_EQ(HVGetRoot(&m_root), 0);
    ASSERT_NE(m_root, nullptr);
  }
  void TearDown() override { HVControlReset(); }

  hOBJECT m_root = nullptr;
};

TEST_F(FrameworkTest, OneRootPerProcess) {
  hOBJECT again = nullptr;
  EXPECT_EQ(HVGetRoot(&again), 0);
  EXPECT_EQ(again, m_root);
  EXPECT_NE(m_root->iface, nullptr);
  EXPECT_NE(m_root->sys, nullptr);
}

// The fault is armed with skip 0 and times 1, so the next call fails and the one after it
// succeeds.
TEST_F(FrameworkTest, GetRootCanBeMadeToFail) {
  HVControlFail(HVOp::GetRoot, -77, 0, 1);
  // The pointer starts as a non-null dummy, so the null found afterwards must have been written by
  // the failing call.
  hOBJECT root = reinterpret_cast<hOBJECT>(1);
  EXPECT_EQ(HVGetRoot(&root), -77);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(HVGetRoot(&root), 0);  // one failure only
  EXPECT_EQ(root, m_root);
}

TEST_F(FrameworkTest, EveryObjectSharesTheOneSystemTable) {
  hOBJECT heap = nullptr;
  hOBJECT receiver = nullptr;
  ASSERT_EQ(ObjectCreateQuick(m_root, &heap, HV_IID_HEAP, HV_PID_HEAP, 0), 0);
  ASSERT_EQ(ObjectCreateQuick(m_root, &receiver, HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, 0), 0);
  EXPECT_EQ(heap->sys, m_root->sys);
  EXPECT_EQ(receiver->sys, m_root->sys);
  // The interface table depends on the kind of object, while the system table is common to them
  // all.
  EXPECT_NE(heap->iface, receiver->iface);
  EXPECT_EQ(ObjectClose(heap), 0);
  EXPECT_EQ(ObjectClose(receiver), 0);
}

// Which (interface, plug-in) pairs the framework provides.
struct PluginCase {
  uint32_t iface;
  uint32_t plugin;
  bool provided;
};

class PluginTest : public FrameworkTest, public ::testing::WithParamInterface<PluginCase> {};

TEST_P(PluginTest, CreateGivesAnObjectOnlyForProvidedPlugins) {
  // A dummy value again: a refused creation has to overwrite it with null.
  hOBJECT object = reinterpret_cast<hOBJECT>(1);
  HVResult result = ObjectCreateQuick(m_root, &object, GetParam().iface, GetParam().plugin, 0);
  if (GetParam().provided) {
    ASSERT_EQ(result, 0);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(HVControlObjectOpen(object));
    EXPECT_EQ(ObjectClose(object), 0);
    EXPECT_FALSE(HVControlObjectOpen(object));
  } else {
    EXPECT_EQ(result, HV_E_NOT_FOUND);
    EXPECT_EQ(object, nullptr);
  }
}

// The last two pairs fail for different reasons: a known interface with a plug-in that does not
// provide it, and an interface that is not known at all.
INSTANTIATE_TEST_SUITE_P(Plugins, PluginTest,
                         ::testing::Values(PluginCase{HV_IID_HEAP, HV_PID_HEAP, true},
                                           PluginCase{HV_IID_REGISTRY, HV_PID_REGISTRY, true},
                                           PluginCase{HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, true},
                                           PluginCase{HV_IID_SCAN_TASK, HV_PID_SCAN_TASK, true},
                                           PluginCase{HV_IID_HEAP, 6, false},
                                           PluginCase{12345, 0, false}));

TEST_F(FrameworkTest, TwoStageCreationTakesPropertiesBeforeDone) {
  hOBJECT receiver = nullptr;
  ASSERT_EQ(ObjectCreate(m_root, &receiver, HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, 0), 0);
  // The object already counts as open between the two stages, although it is not finished.
  EXPECT_TRUE(HVControlObjectOpen(receiver));
  EXPECT_EQ(PropertySetDWord(receiver, HV_PROP_RECEIVE_PROC, 0x1234), 0);
  EXPECT_EQ(ObjectCreateDone(receiver), 0);
  // Finishing is allowed once; a second call reports a wrong state, and the object keeps its
  // property and can still be closed.
  EXPECT_EQ(ObjectCreateDone(receiver), HV_E_WRONG_STATE);
  uintptr_t value = 0;
  EXPECT_TRUE(HVControlProperty(receiver, HV_PROP_RECEIVE_PROC, &value));
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(ObjectClose(receiver), 0);
}

// Opening a key on the unfinished registry is refused as an invalid handle, yet closing works, so
// a creation that is given up halfway can still be released.
TEST_F(FrameworkTest, ObjectNotDoneCannotBeUsedButCanBeClosed) {
  hOBJECT registry = nullptr;
  ASSERT_EQ(ObjectCreate(m_root, &registry, HV_IID_REGISTRY, HV_PID_REGISTRY, 0), 0);
  hKEY key = nullptr;
  EXPECT_EQ(RegistryIface(registry)->OpenKey(registry, &key, HV_HKEY_LOCAL_MACHINE, "Software", 0),
            HV_E_INVALID_HANDLE);
  EXPECT_EQ(ObjectClose(registry), 0);
}

TEST_F(FrameworkTest, ClosingTwiceOrClosingTheUnknownFailsWithoutHarm) {
  hOBJECT heap = nullptr;
  ASSERT_EQ(ObjectCreateQuick(m_root, &heap, HV_IID_HEAP, HV_PID_HEAP, 0), 0);
  EXPECT_EQ(ObjectClose(heap), 0);
  EXPECT_EQ(ObjectClose(heap), HV_E_INVALID_HANDLE);
  // The stranger carries the root's own tables, so it looks like an object from the inside. It is
  // refused because the framework did not create it.
  HVObject stranger = {m_root->iface, m_root->sys};
  // The calls go through the root's table because a null object has no table of its own.
  EXPECT_EQ(m_root->sys->ObjectClose(&stranger), HV_E_INVALID_HANDLE);
  EXPECT_EQ(m_root->sys->ObjectClose(nullptr), HV_E_INVALID_HANDLE);
  // Only the sign is checked: any negative result is a failure, and the exact code is left open.
  EXPECT_LT(ObjectClose(m_root), 0);  // the root lives as long as the process
  hOBJECT root = nullptr;
  EXPECT_EQ(HVGetRoot(&root), 0);
  EXPECT_EQ(root, m_root);
}

TEST_F(FrameworkTest, CreateNeedsAnOpenParentAndAnOutPointer) {
  hOBJECT heap = nullptr;
  ASSERT_EQ(ObjectCreateQuick(m_root, &heap, HV_IID_HEAP, HV_PID_HEAP, 0), 0);
  ASSERT_EQ(ObjectClose(heap), 0);
  hOBJECT child = reinterpret_cast<hOBJECT>(1);
  // The closed heap is passed as the parent, but the call goes through the root's table, as the
  // framework has to judge the handle.
  EXPECT_EQ(m_root->sys->ObjectCreateQuick(heap, &child, HV_IID_HEAP, HV_PID_HEAP, 0),
            HV_E_INVALID_HANDLE);
  EXPECT_EQ(child, nullptr);
  // The parent is open here, so the missing out pointer is the only reason for the refusal.
  EXPECT_EQ(m_root->sys->ObjectCreate(m_root, nullptr, HV_IID_HEAP, HV_PID_HEAP, 0),
            HV_E_INVALID_ARGUMENT);
}

TEST_F(FrameworkTest, PointerPropertiesOnAnyObject) {
  hOBJECT task = nullptr;
  ASSERT_EQ(ObjectCreateQuick(m_root, &task, HV_IID_SCAN_TASK, HV_PID_SCAN_TASK, 0), 0);
  int marker = 0;
  // A property that was never set reads as null, not as an error.
  EXPECT_EQ(PropertyGetPtr(task, 0x00C08001u), nullptr);
  EXPECT_EQ(PropertySetPtr(task, 0x00C08001u, &marker), 0);
  EXPECT_EQ(PropertyGetPtr(task, 0x00C08001u), &marker);
  EXPECT_EQ(PropertyGetPtr(m_root, 0x00C08001u), nullptr);  // per object
  EXPECT_EQ(PropertySetPtr(m_root, 7, &marker), 0);
  EXPECT_EQ(PropertyGetPtr(m_root, 7), &marker);
  ASSERT_EQ(ObjectClose(task), 0);
  // A closed object reads as null too, so the getter cannot tell it from an unset property. The
  // setter returns a result and does report the handle.
  EXPECT_EQ(PropertyGetPtr(task, 0x00C08001u), nullptr);
  EXPECT_EQ(PropertySetPtr(task, 0x00C08001u, &marker), HV_E_INVALID_HANDLE);
}

// Registering a name again gives the id it already has, and another name gets another id. Ids must
// also stay clear of the built-in properties checked below.
TEST_F(FrameworkTest, CustomPropertyIdsAreStablePerName) {
  uint32_t first = 0;
  uint32_t again = 0;
  uint32_t other = 0;
  const HVRootIface* root = RootIface(m_root);
  ASSERT_EQ(root->RegisterCustomPropId(m_root, &first, "HostsimTestProperty", HV_PROP_TYPE_PTR), 0);
  ASSERT_EQ(root->RegisterCustomPropId(m_root, &again, "HostsimTestProperty", HV_PROP_TYPE_PTR), 0);
  ASSERT_EQ(root->RegisterCustomPropId(m_root, &other, "HostsimOtherProperty", HV_PROP_TYPE_PTR), 0);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_NE(first, HV_PROP_RECEIVE_PROC);
  EXPECT_NE(first, HV_PROP_REGISTRY_ROOT);
  // The type bits are part of the id, so the type can be read from the id alone.
  EXPECT_EQ(first & HV_PROP_TYPE_PTR, HV_PROP_TYPE_PTR);
  EXPECT_EQ(HVControlCustomPropId("HostsimTestProperty"), first);
  // Zero stands for a name that has not been registered.
  EXPECT_EQ(HVControlCustomPropId("HostsimNeverRegistered"), 0u);
  EXPECT_EQ(root->RegisterCustomPropId(m_root, &first, nullptr, HV_PROP_TYPE_PTR),
            HV_E_INVALID_ARGUMENT);
}

TEST_F(FrameworkTest, ReleasedPluginsAreRecordedInOrder) {
  const uint32_t first[] = {HV_PID_SCAN_TASK};
  const uint32_t second[] = {3, 4};
  EXPECT_EQ(RootIface(m_root)->ReleasePlugins(m_root, first, 1, 0), 0);
  EXPECT_EQ(RootIface(m_root)->ReleasePlugins(m_root, second, 2, 0), 0);
  // Both calls add to one list, in call order and in the order of their arrays: the scan task's
  // id, then 3, then 4.
  EXPECT_EQ(HVControlReleasedPlugins(), (std::vector<uint32_t>{HV_PID_SCAN_TASK, 3, 4}));
  EXPECT_EQ(RootIface(m_root)->ReleasePlugins(m_root, nullptr, 1, 0), HV_E_INVALID_ARGUMENT);
  HVControlReset();
  EXPECT_TRUE(HVControlReleasedPlugins().empty());
}

// HVControlFail(op, result, skip, times): which of six calls fail.
struct FaultCase {
  const char* name;
  // How many calls succeed before the fault starts.
  int skip;
  // How many calls fail once it has started; -1 sets no limit and 0 makes none fail.
  int times;
  // Entry i is the expected outcome of call i, true for a failure.
  std::vector<bool> fails;
};

class FaultPatternTest : public FrameworkTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultPatternTest, SkipThenFailTimes) {
  HVControlFail(HVOp::ObjectCreateQuick, -5, GetParam().skip, GetParam().times);
  std::vector<bool> fails;
  for (int i = 0; i < 6; ++i) {
    hOBJECT heap = nullptr;
    HVResult result = ObjectCreateQuick(m_root, &heap, HV_IID_HEAP, HV_PID_HEAP, 0);
    fails.push_back(result < 0);
    if (result < 0) {
      EXPECT_EQ(result, -5);
      // An injected failure clears the out pointer just as a real one does, so there is nothing to
      // close on this branch.
      EXPECT_EQ(heap, nullptr);
    } else {
      ObjectClose(heap);
    }
  }
  EXPECT_EQ(fails, GetParam().fails);
  // The fixture itself does not create objects this way, so the count is exactly the six calls of
  // the loop, failed ones included.
  EXPECT_EQ(HVControlCallCount(HVOp::ObjectCreateQuick), 6u);
}

// With skip 2 and times 2, calls 0 and 1 pass, 2 and 3 fail, and 4 and 5 pass again. With skip 4
// and times -1, everything from call 4 on fails.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FaultPatternTest,
    ::testing::Values(FaultCase{"Always", 0, -1, {true, true, true, true, true, true}},
                      FaultCase{"Once", 0, 1, {true, false, false, false, false, false}},
                      FaultCase{"SkipTwoFailTwo", 2, 2, {false, false, true, true, false, false}},
                      FaultCase{"SkipThenAlways", 4, -1, {false, false, false, false, true, true}},
                      FaultCase{"Never", 0, 0, {false, false, false, false, false, false}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Callers recognise a failure by a negative result, so an injected 5 would pass for success; it is
// replaced by the general failure code.
TEST_F(FrameworkTest, NonNegativeInjectedResultStillFails) {
  HVControlFail(HVOp::PropertySetDWord, 5, 0, 1);
  EXPECT_EQ(PropertySetDWord(m_root, 1, 1), HV_E_FAIL);
}

// The first stage is a separate operation and is not touched by the fault. The failed second stage
// leaves the object as it was, which is why repeating it works.
TEST_F(FrameworkTest, FaultOnOnePhaseOfTwoStageCreation) {
  HVControlFail(HVOp::ObjectCreateDone, -9, 0, 1);
  hOBJECT registry = nullptr;
  ASSERT_EQ(ObjectCreate(m_root, &registry, HV_IID_REGISTRY, HV_PID_REGISTRY, 0), 0);
  EXPECT_EQ(ObjectCreateDone(registry), -9);
  EXPECT_EQ(ObjectCreateDone(registry), 0);  // still being created, so it can be finished
  EXPECT_EQ(ObjectClose(registry), 0);
}

// Skip and times count creations of the named interface only. The heap does not use up the skip,
// the first registry does, the second one fails, and the third passes because the single failure
// is spent.
TEST_F(FrameworkTest, CreateFaultsByInterface) {
  HVControlFailCreate(HV_IID_REGISTRY, -3, 1, 1);
  hOBJECT object = nullptr;
  EXPECT_EQ(ObjectCreateQuick(m_root, &object, HV_IID_HEAP, HV_PID_HEAP, 0), 0);  // other iface
  ObjectClose(object);
  EXPECT_EQ(ObjectCreate(m_root, &object, HV_IID_REGISTRY, HV_PID_REGISTRY, 0), 0);  // skipped
  ObjectClose(object);
  EXPECT_EQ(ObjectCreate(m_root, &object, HV_IID_REGISTRY, HV_PID_REGISTRY, 0), -3);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ObjectCreateQuick(m_root, &object, HV_IID_REGISTRY, HV_PID_REGISTRY, 0), 0);
  ObjectClose(object);
}

TEST_F(FrameworkTest, ClearFaultsAndResetEndInjection) {
  HVControlFail(HVOp::PropertySetPtr, -1);
  EXPECT_LT(PropertySetPtr(m_root, 1, nullptr), 0);
  HVControlClearFaults();
  EXPECT_EQ(PropertySetPtr(m_root, 1, nullptr), 0);
  // Armed a second time to show that a full reset ends injection as well, not just the call made
  // for it.
  HVControlFail(HVOp::PropertySetPtr, -1);
  HVControlReset();
  EXPECT_EQ(PropertySetPtr(m_root, 1, nullptr), 0);
}

// The two property writes count as 2, and so do the two closes, although the second is refused.
// The read and the creation count as 1 each.
TEST_F(FrameworkTest, EveryOperationIsCountedSinceTheLastReset) {
  EXPECT_EQ(HVControlCallCount(HVOp::PropertySetDWord), 0u);
  PropertySetDWord(m_root, 1, 2);
  PropertySetDWord(m_root, 1, 3);
  PropertyGetPtr(m_root, 1);
  hOBJECT heap = nullptr;
  ObjectCreateQuick(m_root, &heap, HV_IID_HEAP, HV_PID_HEAP, 0);
  ObjectClose(heap);
  ObjectClose(heap);  // failing calls count too
  EXPECT_EQ(HVControlCallCount(HVOp::PropertySetDWord), 2u);
  EXPECT_EQ(HVControlCallCount(HVOp::PropertyGetPtr), 1u);
  EXPECT_EQ(HVControlCallCount(HVOp::ObjectCreateQuick), 1u);
  EXPECT_EQ(HVControlCallCount(HVOp::ObjectClose), 2u);
  EXPECT_EQ(HVControlCallCount(HVOp::GetRoot), 1u);  // the fixture's, after its reset
  HVControlReset();
  EXPECT_EQ(HVControlCallCount(HVOp::PropertySetDWord), 0u);
  EXPECT_EQ(HVControlCallCount(HVOp::ObjectClose), 0u);
}

TEST_F(FrameworkTest, OperationNamesAreDistinct) {
  std::vector<std::string> names;
  // HVOp::Count is the end marker, so a newly added operation is covered without changing this
  // loop.
  for (int op = 0; op < static_cast<int>(HVOp::Count); ++op) {
    std::string name = HVOpName(static_cast<HVOp>(op));
    EXPECT_NE(name, "?") << op;
    // Each name is compared with all those before it, so every pair is checked once.
    for (const std::string& seen : names) EXPECT_NE(seen, name);
    names.push_back(name);
  }
}

}  // namespace
