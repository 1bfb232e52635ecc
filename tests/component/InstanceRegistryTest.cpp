// The registry of live instances as the two exports keep it: one slot more
// for every instance created, the others' order kept when one ends, and
// pointers that are no instance leaving it as it was; and the one module-heap
// reference that each live instance holds.
#include <vector>

#include "Components/Windows/OnDemandComponent/OnDemandComponent.h"
#include "Components/Windows/OnDemandComponent/StaticSetUp.h"
#include "runtime/ModuleHeap.h"
#include "tests/component/ComponentHarness.h"

namespace {

std::vector<void*> Slots() {
  std::vector<void*> slots;
  for (unsigned long index = 0; index < InstanceRegistry.Count(); ++index)
    slots.push_back(InstanceRegistry.At(index));
  return slots;
}

class InstanceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVControlReset();
    m_blocks = HVControlHeapLiveBlocks();
    ASSERT_EQ(InstanceRegistry.Count(), 0u);
  }
  void TearDown() override {
    for (void* slot : Slots()) RGClientTermInprocDll(static_cast<RGCTaskInstance*>(slot));
    EXPECT_EQ(InstanceRegistry.Count(), 0u);
    EXPECT_EQ(HVControlHeapLiveBlocks(), m_blocks) << "blocks left on the framework heap";
  }

 private:
  long m_blocks = 0;
};

TEST_F(InstanceRegistryTest, GrowsOneSlotPerInstance) {
  std::vector<void*> made;
  for (unsigned long n = 1; n <= 4; ++n) {
    RGCTaskInstance* instance = RGClientInitInprocDll("registry");
    ASSERT_NE(instance, nullptr);
    made.push_back(instance);
    EXPECT_EQ(InstanceRegistry.Count(), n);
    EXPECT_EQ(InstanceRegistry.Capacity(), n);
  }
  EXPECT_EQ(Slots(), made);
}

TEST_F(InstanceRegistryTest, EndingOneKeepsTheOthersInOrder) {
  std::vector<RGCTaskInstance*> made;
  for (int i = 0; i < 3; ++i) {
    made.push_back(RGClientInitInprocDll("registry"));
    ASSERT_NE(made.back(), nullptr);
  }
  RGClientTermInprocDll(made[1]);
  EXPECT_EQ(Slots(), std::vector<void*>({made[0], made[2]}));
  RGClientTermInprocDll(made[0]);
  EXPECT_EQ(Slots(), std::vector<void*>({made[2]}));
}

TEST_F(InstanceRegistryTest, PointerThatIsNoInstanceLeavesItUnchanged) {
  RGCTaskInstance* first = RGClientInitInprocDll("registry");
  RGCTaskInstance* second = RGClientInitInprocDll("registry");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::vector<void*> before = Slots();
  int notAnInstance = 0;
  for (RGCTaskInstance* pointer : {reinterpret_cast<RGCTaskInstance*>(&notAnInstance),
                                   static_cast<RGCTaskInstance*>(nullptr)}) {
    RGClientTermInprocDll(pointer);
    EXPECT_EQ(Slots(), before);
    EXPECT_EQ(InstanceRegistry.Capacity(), 2u);
  }
}

TEST_F(InstanceRegistryTest, EachLiveInstanceHoldsOneHeapReference) {
  // Every init also opens a trace session and every term closes one; the open
  // sessions hold one heap reference together beside the instances' own.
  const long base = ModuleHeapSnapshot().refCount;
  std::vector<RGCTaskInstance*> made;
  for (long n = 1; n <= 3; ++n) {
    made.push_back(RGClientInitInprocDll("registry"));
    ASSERT_NE(made.back(), nullptr);
    EXPECT_EQ(ModuleHeapSnapshot().refCount, base + 1 + n);
  }
  // A pointer that is no instance closes its session and gives back no
  // instance's reference.
  RGClientTermInprocDll(nullptr);
  EXPECT_EQ(ModuleHeapSnapshot().refCount, base + 1 + 3);
  RGClientTermInprocDll(made[1]);
  EXPECT_EQ(ModuleHeapSnapshot().refCount, base + 1 + 2);
  // This term closes the last session (the null pointer closed one too): the
  // sessions' reference goes with it.
  RGClientTermInprocDll(made[0]);
  EXPECT_EQ(ModuleHeapSnapshot().refCount, base + 1);
  // The last instance's reference outlives the sessions' reference.
  RGClientTermInprocDll(made[2]);
  EXPECT_EQ(ModuleHeapSnapshot().refCount, base);
}

}  // namespace
