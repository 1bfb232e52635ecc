// PtrArray: growth, ownership of items, removal.
#include <gtest/gtest.h>

#include <vector>

#include "hostsim/hv_remote/HVControl.h"
#include "runtime/ModuleHeap.h"
#include "runtime/PtrArray.h"
#include "tests/runtime/RuntimeTestSupport.h"

namespace {

// Holds the values of destroyed items in the order the arrays gave them up, so one vector
// comparison checks count, identity and order together.
std::vector<int> g_destroyed;

// Frees nothing: the items are ints inside the fixture, so the array may "own" them while the test
// only notes which pointers reached the callback.
void RecordDestroy(void* item) { g_destroyed.push_back(*static_cast<int*>(item)); }

class PtrArrayTest : public HeapHeldTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it takes the heap reference the test runs under and the
    // block count that its tear-down compares with.
    HeapHeldTest::SetUp();
    g_destroyed.clear();
  }
  int items[6] = {10, 11, 12, 13, 14, 15};
};

TEST_F(PtrArrayTest, GrowsByItsStepWhenFull) {
  // `capacities[i]` is the capacity after append `i`. With a step of 4 the first append goes from
  // 0 to 4, the next three fit, and the fifth goes to 8. A step of 0 behaves as a step of 1.
  struct Case {
    unsigned short growBy;
    std::vector<unsigned long> capacities;  // after each of six appends
  };
  const Case cases[] = {
      {1, {1, 2, 3, 4, 5, 6}},
      {4, {4, 4, 4, 4, 8, 8}},
      {0, {1, 2, 3, 4, 5, 6}},  // a zero step still grows
  };
  for (const Case& c : cases) {
    PtrArray array(false, c.growBy, 0, nullptr);
    for (int i = 0; i < 6; ++i) {
      array.Append(&items[i]);
      EXPECT_EQ(c.capacities[i], array.Capacity()) << "grow-by " << c.growBy << ", append " << i;
    }
    ASSERT_EQ(6ul, array.Count());
    for (unsigned long i = 0; i < 6; ++i) EXPECT_EQ(&items[i], array.At(i));
  }
}

TEST_F(PtrArrayTest, ReserveMakesRoomInOneBlockAndKeepsTheItems) {
  PtrArray array(false, 1, 0, nullptr);
  array.Append(&items[0]);
  array.Append(&items[1]);
  array.Reserve(6);
  EXPECT_EQ(6ul, array.Capacity());
  ASSERT_EQ(2ul, array.Count());
  EXPECT_EQ(&items[0], array.At(0));
  EXPECT_EQ(&items[1], array.At(1));
  // The four appends that follow fit without growing.
  for (int i = 2; i < 6; ++i) array.Append(&items[i]);
  EXPECT_EQ(6ul, array.Capacity());
  for (unsigned long i = 0; i < 6; ++i) EXPECT_EQ(&items[i], array.At(i));
  // A smaller or equal capacity changes nothing.
  array.Reserve(3);
  array.Reserve(6);
  EXPECT_EQ(6ul, array.Capacity());
  EXPECT_EQ(6ul, array.Count());
  // A seventh append grows by the step again.
  array.Append(&items[0]);
  EXPECT_EQ(7ul, array.Capacity());
}

TEST_F(PtrArrayTest, ReserveBeyondWhatCanBeCountedThrows) {
  PtrArray array(false, 1, 0, nullptr);
  array.Append(&items[0]);
  // -1 converted to unsigned long is the largest value of the type. The refusal must leave the
  // array as it was: capacity still 1 and the item still in place.
  EXPECT_THROW(array.Reserve(static_cast<unsigned long>(-1)), CLMemoryException);
  EXPECT_EQ(1ul, array.Capacity());
  EXPECT_EQ(&items[0], array.At(0));
}

TEST_F(PtrArrayTest, OwningArrayDestroysEveryItemOnClearAndOnDestruction) {
  {
    // The arguments are the owning flag, the growth step, the initial capacity and the destroy
    // callback.
    PtrArray array(true, 2, 0, RecordDestroy);
    for (int i = 0; i < 3; ++i) array.Append(&items[i]);
    array.Clear();
    EXPECT_EQ((std::vector<int>{10, 11, 12}), g_destroyed);
    EXPECT_EQ(0ul, array.Count());
    EXPECT_EQ(0ul, array.Capacity());

    // An array is usable again after Clear. The end of the scope then destroys just 13 and 14; a
    // second 10, 11 or 12 in the record would mean Clear had left stale pointers behind.
    array.Append(&items[3]);
    array.Append(&items[4]);
  }
  EXPECT_EQ((std::vector<int>{10, 11, 12, 13, 14}), g_destroyed);
}

TEST_F(PtrArrayTest, NonOwningArrayLeavesItemsAlone) {
  {
    // The callback is passed although the array does not own its items, which shows that the flag
    // decides and not the presence of a callback. The third argument gives room for two items
    // before the first append.
    PtrArray array(false, 1, 2, RecordDestroy);
    EXPECT_EQ(2ul, array.Capacity());
    array.Append(&items[0]);
    array.Append(&items[1]);
    array.Clear();
    array.Append(&items[2]);
  }
  EXPECT_TRUE(g_destroyed.empty());
}

// An array let go of at process exit: its items are not destroyed and its
// block is not given back, then or when the array itself is destroyed. The
// block it hands over is given back here, so that the fixture finds none left.
TEST_F(PtrArrayTest, AbandonDestroysAndFreesNothingAndLeavesTheArrayEmpty) {
  long blocksBefore = HVControlHeapLiveBlocks();
  void* block = nullptr;
  {
    PtrArray array(true, 1, 0, RecordDestroy);
    for (int i = 0; i < 3; ++i) array.Append(&items[i]);
    long blocksHeld = HVControlHeapLiveBlocks();
    EXPECT_GT(blocksHeld, blocksBefore);
    block = array.Abandon();
    EXPECT_NE(nullptr, block);
    EXPECT_EQ(0ul, array.Count());
    EXPECT_EQ(0ul, array.Capacity());
    EXPECT_EQ(nullptr, array.At(0));
    EXPECT_TRUE(g_destroyed.empty());
    EXPECT_EQ(blocksHeld, HVControlHeapLiveBlocks()) << "the block was given back";
  }
  EXPECT_TRUE(g_destroyed.empty()) << "the array's destruction destroyed an abandoned item";
  EXPECT_EQ(static_cast<void*>(&items[0]), static_cast<void**>(block)[0]);
  MemFree(block);

  PtrArray empty(true, 1, 0, RecordDestroy);
  EXPECT_EQ(nullptr, empty.Abandon()) << "an array without a block hands over none";
}

TEST_F(PtrArrayTest, RemoveAtClosesTheGapAndDestroysAnOwnedItem) {
  PtrArray array(true, 1, 0, RecordDestroy);
  for (int i = 0; i < 4; ++i) array.Append(&items[i]);
  // Item 11 goes to the callback and the pointers to 12 and 13 each move down one place, so the
  // order of the remaining items is kept.
  array.RemoveAt(1);
  EXPECT_EQ((std::vector<int>{11}), g_destroyed);
  ASSERT_EQ(3ul, array.Count());
  EXPECT_EQ(&items[0], array.At(0));
  EXPECT_EQ(&items[2], array.At(1));
  EXPECT_EQ(&items[3], array.At(2));

  array.RemoveAt(3);  // beyond the count: nothing
  EXPECT_EQ(3ul, array.Count());
  EXPECT_EQ((std::vector<int>{11}), g_destroyed);
  // An index equal to the count reads as null and not as whatever lies past the last item.
  EXPECT_EQ(nullptr, array.At(3));

  // Index 2 is now the last item, 13, so there is nothing to move down.
  array.RemoveAt(2);
  EXPECT_EQ((std::vector<int>{11, 13}), g_destroyed);
  EXPECT_EQ(2ul, array.Count());
}

}  // namespace
