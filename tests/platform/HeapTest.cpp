// Private heaps: blocks from many threads, zeroing, exhaustion of a bounded
// heap, the rejection of foreign and freed blocks, and destruction with
// blocks still in use.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Win32.h"

namespace {

// Fills a block with a pattern of its own, so a block handed out twice shows.
void Fill(unsigned char* block, size_t size, unsigned seed) {
  // The sum is cut to a byte: seed 250 gives 250, then 257, stored as 1. As 7 is odd, the pattern
  // repeats only after 256 bytes.
  for (size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(seed + i * 7);
}

// Recomputes the pattern from the seed, so no copy of the contents is needed. A size of 0 holds
// trivially.
bool Holds(const unsigned char* block, size_t size, unsigned seed) {
  for (size_t i = 0; i < size; ++i) {
    if (block[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  }
  return true;
}

}  // namespace

// What another thread needs to check a block and free it.
struct LiveBlock {
  unsigned char* block;
  size_t size;
  unsigned seed;
};

// Runs in two phases: each thread allocates, checks and frees its own blocks, then each frees what
// its neighbour left. A block handed out twice would be overwritten by the second owner and fail
// Holds.
TEST(Heap, ManyThreadsAllocateAndFreeWithoutSharingBlocks) {
  HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(nullptr, heap);
  const int kThreads = 8;
  const int kRounds = 2000;
  // One counter per thread, sized up front, so the threads write to separate elements without a
  // lock; they are read after the join.
  std::vector<int> failures(kThreads, 0);
  // Blocks made on one thread are freed on another, as host threads do.
  std::vector<std::vector<LiveBlock>> handover(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      std::vector<LiveBlock> live;
      for (int round = 0; round < kRounds; ++round) {
        // Sizes run from 1 to 3000: round 100 on thread 2 gives 3722 % 3000 + 1 = 723.
        size_t size = static_cast<size_t>((round * 37 + t * 11) % 3000) + 1;
        if (round % 97 == 0) size = 70000 + static_cast<size_t>(round);  // a large block now and then
        unsigned seed = static_cast<unsigned>(t * 131 + round);
        unsigned char* block = static_cast<unsigned char*>(HeapAlloc(heap, 0, size));
        if (block == nullptr) {
          ++failures[t];
          continue;
        }
        Fill(block, size, seed);
        live.push_back(LiveBlock{block, size, seed});
        // Keeps up to 64 blocks alive, so each is checked after many later allocations. What is
        // left at the end goes to the handover.
        if (live.size() > 64) {
          LiveBlock oldest = live.front();
          live.erase(live.begin());
          if (!Holds(oldest.block, oldest.size, oldest.seed)) ++failures[t];
          if (!HeapFree(heap, 0, oldest.block)) ++failures[t];
        }
      }
      handover[t] = live;
    });
  }
  // The second phase reads the lists of other threads, so all of them must be finished first.
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread 7 wraps round to list 0, so each list is freed once and by a thread with another
      // index.
      for (const LiveBlock& entry : handover[(t + 1) % kThreads]) {
        if (!Holds(entry.block, entry.size, entry.seed)) ++failures[t];
        if (!HeapFree(heap, 0, entry.block)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
  EXPECT_TRUE(HeapDestroy(heap));
}

TEST(Heap, LiveBlocksNeverOverlap) {
  HANDLE heap = HeapCreate(0, 0, 0);
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (unsigned i = 0; i < 3000; ++i) {
    size_t size = (i * 53) % 5000;
    unsigned char* block = static_cast<unsigned char*>(HeapAlloc(heap, 0, size));
    ASSERT_NE(nullptr, block);
    Fill(block, size, i);
    blocks.emplace_back(block, size);
    // Frees blocks among the live ones. i / 2 over multiples of 3 gives 0, 1, 3, 4, 6 and so on,
    // without repeats, so no block is freed twice.
    if (i % 3 == 0) {
      ASSERT_TRUE(HeapFree(heap, 0, blocks[i / 2].first));
      // Size 0 marks the block as freed for the final check, since its memory may by then belong
      // to another block.
      blocks[i / 2].second = 0;
    }
  }
  for (unsigned i = 0; i < blocks.size(); ++i) {
    if (blocks[i].second != 0) {
      EXPECT_TRUE(Holds(blocks[i].first, blocks[i].second, i)) << i;
    }
  }
  EXPECT_TRUE(HeapDestroy(heap));
}

TEST(Heap, ZeroedBlocksAndBlocksOfSizeZero) {
  HANDLE heap = HeapCreate(0, 0, 0);
  // Dirty a block, give it back, and ask for a zeroed one of that class.
  unsigned char* dirty = static_cast<unsigned char*>(HeapAlloc(heap, 0, 200));
  // Without this the zeroes found below could be there by chance.
  memset(dirty, 0xAB, 200);
  HeapFree(heap, 0, dirty);
  for (size_t size : {size_t(200), size_t(100000)}) {
    unsigned char* block = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, size));
    ASSERT_NE(nullptr, block);
    size_t nonZero = 0;
    // Counting first gives one failure instead of one for each wrong byte.
    for (size_t i = 0; i < size; ++i) nonZero += block[i] != 0;
    EXPECT_EQ(0u, nonZero);
    EXPECT_EQ(size, HeapSize(heap, 0, block));
  }
  // Even blocks of no bytes must be non-null and distinct.
  void* empty1 = HeapAlloc(heap, 0, 0);
  void* empty2 = HeapAlloc(heap, 0, 0);
  EXPECT_NE(nullptr, empty1);
  EXPECT_NE(empty1, empty2);
  EXPECT_TRUE(HeapDestroy(heap));
}

TEST(Heap, BoundedHeapReturnsNullWhenExhausted) {
  HANDLE heap = HeapCreate(0, 0, 256 * 1024);
  ASSERT_NE(nullptr, heap);
  std::vector<void*> blocks;
  // The cap of 10000 ends the loop if the bound is not kept; block is then non-null and the next
  // check fails.
  void* block = nullptr;
  while ((block = HeapAlloc(heap, 0, 1000)) != nullptr && blocks.size() < 10000) blocks.push_back(block);
  EXPECT_EQ(nullptr, block);
  EXPECT_GT(blocks.size(), 100u);
  // 262144 bytes hold at most 262 blocks of 1000; the lower limit of 100 leaves room for the
  // heap's own overhead.
  EXPECT_LT(blocks.size(), 300u);
  EXPECT_EQ(nullptr, HeapAlloc(heap, 0, 300 * 1024));
  // Freed room is usable again.
  HeapFree(heap, 0, blocks.back());
  blocks.pop_back();
  EXPECT_NE(nullptr, HeapAlloc(heap, 0, 1000));
  EXPECT_TRUE(HeapDestroy(heap));
}

TEST(Heap, FreeRejectsForeignAndFreedBlocks) {
  HANDLE first = HeapCreate(0, 0, 0);
  HANDLE second = HeapCreate(0, 0, 0);
  void* block = HeapAlloc(first, 0, 64);
  void* large = HeapAlloc(first, 0, 200000);
  // Cleared so that the error read below must come from the refused free.
  SetLastError(0);
  EXPECT_FALSE(HeapFree(second, 0, block));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_TRUE(HeapFree(first, 0, block));
  // Must come before any new allocation, which could reuse the address and make it valid again.
  EXPECT_FALSE(HeapFree(first, 0, block)) << "a second free of one block";
  EXPECT_TRUE(HeapFree(first, 0, large));
  EXPECT_TRUE(HeapFree(first, 0, nullptr));
  // The heap still works after the rejected calls.
  void* again = HeapAlloc(first, 0, 64);
  // Both stay allocated: a block put on a free list twice would come back twice.
  void* other = HeapAlloc(first, 0, 64);
  EXPECT_NE(again, other);
  EXPECT_TRUE(HeapDestroy(first));
  EXPECT_TRUE(HeapDestroy(second));
  EXPECT_EQ(nullptr, HeapAlloc(nullptr, 0, 16));
}

TEST(Heap, DestroyFreesBlocksStillInUseOnEveryThread) {
  // Run under the leak checker, this shows that nothing outlives the heap.
  for (int repeat = 0; repeat < 3; ++repeat) {
    HANDLE heap = HeapCreate(0, 0, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([heap] {
        // Sizes go from 0 to 4990 and nothing is freed, so the blocks are left to HeapDestroy. The
        // assertion leaves only this thread's function.
        for (int i = 0; i < 500; ++i) ASSERT_NE(nullptr, HeapAlloc(heap, 0, static_cast<size_t>(i * 10 % 90000)));
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(HeapDestroy(heap));
  }
  // Threads that outlive a heap they used keep working with a new one.
  HANDLE heap = HeapCreate(0, 0, 0);
  std::thread user([&] {
    void* block = HeapAlloc(heap, 0, 32);
    ASSERT_NE(nullptr, block);
    // The heap goes away on the thread that used it, with a block still allocated, so nothing that
    // thread keeps about the old heap may affect the next one.
    EXPECT_TRUE(HeapDestroy(heap));
    HANDLE next = HeapCreate(0, 0, 0);
    void* fresh = HeapAlloc(next, 0, 32);
    EXPECT_NE(nullptr, fresh);
    EXPECT_TRUE(HeapFree(next, 0, fresh));
    EXPECT_TRUE(HeapDestroy(next));
  });
  user.join();
}
