// Heap object 64003/5: blocks, live-block counting across threads, faults.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/Halvic.h"
#include "hostsim/hv_remote/HVControl.h"

namespace {

// Each test gets a fresh root and heap object after a reset. Live blocks are judged as a
// difference from a baseline, never as an absolute count, because that count is not cleared by a
// reset.
class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVControlReset();
    ASSERT_EQ(HVGetRoot(&m_root), 0);
    ASSERT_EQ(ObjectCreateQuick(m_root, &m_heap, HV_IID_HEAP, HV_PID_HEAP, 0), 0);
    // Must follow the reset and the creation of the heap, so that Live() starts at 0 whatever was
    // counted before.
    m_baseline = HVControlHeapLiveBlocks();
  }
  void TearDown() override {
    // Closes only a heap that is still open, so a test may close m_heap itself.
    if (HVControlObjectOpen(m_heap)) ObjectClose(m_heap);
    HVControlReset();
  }

  // Drops the result code. The block starts as null, so a call that fails without writing it still
  // returns null here.
  void* Alloc(uint32_t size) {
    void* block = nullptr;
    HeapIface(m_heap)->HeapAllocMem(m_heap, &block, size);
    return block;
  }
  HVResult Free(void* block) { return HeapIface(m_heap)->HeapFreeMem(m_heap, block); }
  long Live() const { return HVControlHeapLiveBlocks() - m_baseline; }

  hOBJECT m_root = nullptr;
  hOBJECT m_heap = nullptr;
  long m_baseline = 0;
};

TEST_F(HeapTest, BlocksAreUsableAndCounted) {
  uint8_t* a = static_cast<uint8_t*>(Alloc(100));
  // A zero-size request must still give a real block, which counts as live until it is freed.
  uint8_t* b = static_cast<uint8_t*>(Alloc(0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  memset(a, 0xAB, 100);
  EXPECT_EQ(Live(), 2);
  EXPECT_EQ(Free(a), 0);
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(Free(b), 0);
  // Freeing null succeeds and leaves the live count alone, but it is still a call, hence three
  // frees against two allocations below.
  EXPECT_EQ(Free(nullptr), 0);
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(HVControlCallCount(HVOp::HeapAllocMem), 2u);
  EXPECT_EQ(HVControlCallCount(HVOp::HeapFreeMem), 3u);
}

// Blocks of every size up to well past the small classes: aligned as the C
// heap aligns (two pointers), each keeping its own bytes while all are live,
// and reused after being freed.
TEST_F(HeapTest, BlocksOfEverySizeAreAlignedAndDistinct) {
  std::vector<uint8_t*> blocks;
  // Sizes 0, 7, 14 up to 2100 give 301 blocks, all live at once.
  for (uint32_t size = 0; size <= 2100; size += 7) {
    uint8_t* block = static_cast<uint8_t*>(Alloc(size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (2 * sizeof(void*)), 0u) << size;
    // The fill is the low byte of the size, so size 259 is filled with 3. Neighbours in the list
    // get different bytes, which makes an overlap show up below.
    memset(block, static_cast<int>(size & 0xFF), size);
    blocks.push_back(block);
  }
  // Only the pointers were kept, so the sizes are rebuilt with the same step of 7.
  uint32_t size = 0;
  for (uint8_t* block : blocks) {
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(block[i], size & 0xFF) << size << " " << i;
    size += 7;
  }
  EXPECT_EQ(Live(), static_cast<long>(blocks.size()));
  for (uint8_t* block : blocks) EXPECT_EQ(Free(block), 0);
  EXPECT_EQ(Live(), 0);
  for (int round = 0; round < 3; ++round) {
    void* again = Alloc(100);
    ASSERT_NE(again, nullptr);
    memset(again, 0x5A, 100);
    Free(again);
  }
}

TEST_F(HeapTest, ReallocKeepsContentAndCount) {
  void* block = Alloc(4);
  ASSERT_NE(block, nullptr);
  memcpy(block, "abc", 4);
  void* moved = nullptr;
  // The new block comes back through its own out parameter; from here on only that pointer may be
  // used or freed.
  ASSERT_EQ(HeapIface(m_heap)->HeapReallocMem(m_heap, &moved, block, 4096), 0);
  ASSERT_NE(moved, nullptr);
  EXPECT_STREQ(static_cast<char*>(moved), "abc");
  EXPECT_EQ(Live(), 1);
  void* shrunk = nullptr;
  ASSERT_EQ(HeapIface(m_heap)->HeapReallocMem(m_heap, &shrunk, moved, 2), 0);
  // Compared as raw bytes, since the two bytes that are left no longer include the terminating
  // zero.
  EXPECT_EQ(memcmp(shrunk, "ab", 2), 0);
  void* fresh = nullptr;
  // Reallocating null acts as an allocation, so the live count rises to 2.
  ASSERT_EQ(HeapIface(m_heap)->HeapReallocMem(m_heap, &fresh, nullptr, 8), 0);
  EXPECT_EQ(Live(), 2);
  Free(shrunk);
  Free(fresh);
  EXPECT_EQ(Live(), 0);
}

TEST_F(HeapTest, CountsStayRightAcrossThreadsThatEnd) {
  const int kThreads = 8;
  const int kBlocks = 2000;
  std::vector<std::vector<void*>> blocks(kThreads);
  std::vector<std::thread> allocators;
  for (int t = 0; t < kThreads; ++t) {
    // The outer vector has its full size already and each thread appends only to its own inner
    // one, so no lock is needed.
    allocators.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) blocks[t].push_back(Alloc(16 + i % 64));
    });
  }
  // The join must come before the count and before other threads read the lists.
  for (auto& thread : allocators) thread.join();
  EXPECT_EQ(Live(), kThreads * kBlocks);

  // Blocks are freed on other threads than the ones that took them.
  std::vector<std::thread> freers;
  for (int t = 0; t < kThreads; ++t) {
    freers.emplace_back([&, t] {
      // Thread t frees the list of thread t + 1, and thread 7 wraps to list 0, so each list is
      // freed exactly once.
      for (void* block : blocks[(t + 1) % kThreads]) EXPECT_EQ(Free(block), 0);
    });
  }
  for (auto& thread : freers) thread.join();
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(HVControlCallCount(HVOp::HeapAllocMem), static_cast<unsigned long>(kThreads * kBlocks));
}

// Two threads taking new blocks in turn get blocks on cache lines of their
// own: a line written by two cores would slow every allocation on both.
TEST_F(HeapTest, ThreadsTakingBlocksInTurnShareNoCacheLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds take blocks from the C heap";
#endif
  const int kBlocks = 48;
  const uint32_t kSize = 200;  // a size class no other test here fills
  std::atomic<int> turn{0};
  std::vector<uintptr_t> taken[2];
  // Thread 0 allocates on even turns and thread 1 on odd ones. The turn passes on only after the
  // block is taken, so the two strictly alternate.
  auto take = [&](int me) {
    for (int i = 0; i < kBlocks; ++i) {
      while (turn.load() % 2 != me) std::this_thread::yield();
      taken[me].push_back(reinterpret_cast<uintptr_t>(Alloc(kSize)));
      turn.fetch_add(1);
    }
  };
  std::thread first(take, 0);
  std::thread second(take, 1);
  first.join();
  second.join();

  // The lines each block touches, its 16-byte header included.
  std::vector<uintptr_t> lines[2];
  for (int t = 0; t < 2; ++t) {
    for (uintptr_t block : taken[t]) {
      // A null block would add no lines in the loop below and let the comparison pass unnoticed.
      ASSERT_NE(block, 0u);
      // For a block at address 1040 this runs from 1024 / 64 = 16 to 1239 / 64 = 19, so four lines
      // are listed.
      for (uintptr_t line = (block - 16) / 64; line <= (block + kSize - 1) / 64; ++line)
        lines[t].push_back(line);
    }
  }
  for (uintptr_t line : lines[0]) {
    // One thread may list a line twice when its own blocks adjoin; only a line found in both lists
    // is an error.
    EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), line), 0) << "line " << line;
  }
  for (int t = 0; t < 2; ++t) {
    for (uintptr_t block : taken[t]) Free(reinterpret_cast<void*>(block));
  }
  EXPECT_EQ(Live(), 0);
}

TEST_F(HeapTest, FailAllocGivesNullBlocksAfterSkip) {
  // Skips one allocation and fails the next two: the first and fourth succeed, the second and
  // third do not.
  HVControlHeapFailAlloc(1, 2);
  void* first = Alloc(8);
  // Starts as a non-null value, so the check for null proves that the failing call wrote it.
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(HeapIface(m_heap)->HeapAllocMem(m_heap, &block, 8), HV_E_OUT_OF_MEMORY);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(Alloc(8), nullptr);
  void* fourth = Alloc(8);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(fourth, nullptr);
  EXPECT_EQ(Live(), 2);
  Free(first);
  Free(fourth);
}

TEST_F(HeapTest, OperationFaultGivesNoBlock) {
  HVControlFail(HVOp::HeapAllocMem, -12, 0, 1);
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(HeapIface(m_heap)->HeapAllocMem(m_heap, &block, 8), -12);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(Live(), 0);
}

TEST_F(HeapTest, ClosedHeapGivesNothingAndOpenCountFollows) {
  // The fixture's own heap is already open, so the count is compared with this value and not with
  // zero.
  long open = HVControlHeapObjectsOpen();
  hOBJECT second = nullptr;
  ASSERT_EQ(ObjectCreateQuick(m_root, &second, HV_IID_HEAP, HV_PID_HEAP, 0), 0);
  EXPECT_EQ(HVControlHeapObjectsOpen(), open + 1);
  ASSERT_EQ(ObjectClose(second), 0);
  EXPECT_EQ(HVControlHeapObjectsOpen(), open);
  void* block = reinterpret_cast<void*>(1);
  // The closed handle is still called through its interface and must answer with an error and a
  // null block.
  EXPECT_EQ(HeapIface(second)->HeapAllocMem(second, &block, 8), HV_E_INVALID_HANDLE);
  EXPECT_EQ(block, nullptr);
}

TEST_F(HeapTest, LiveBlocksSurviveReset) {
  void* block = Alloc(8);
  HVControlReset();
  EXPECT_EQ(Live(), 1);
  // The block is freed through the same heap object, which therefore has to stay usable after the
  // reset.
  Free(block);
  EXPECT_EQ(Live(), 0);
}

}  // namespace
