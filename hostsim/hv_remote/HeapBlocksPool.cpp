// The pool: every block carries a 16-byte header with its size class (0: from
// the C heap, with its size). A thread allocates from and frees into its own
// cache without a lock; a cache that grows past its bound hands blocks to a
// shared pool per class, which a thread whose cache is empty draws from
// before new blocks are carved from the current chunk. A thread carves a run
// of blocks at once, starting on a fresh cache line, so that new blocks of
// different threads never share a line (two cores writing one line slow each
// other down on every allocation). Chunks are never given back, so memory
// stays bounded by the most blocks ever live at once plus what the caches hold.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "hostsim/hv_remote/Counters.h"
#include "hostsim/hv_remote/HeapBlocks.h"

namespace hvsim {

namespace {

constexpr size_t kChunkBytes = 256 * 1024;
constexpr uint32_t kTransfer = 128;  // blocks moved to or from the shared pool at once
constexpr size_t kLine = 64;          // a cache line, at least
constexpr size_t kRunBytes = 4096;    // how much one carve cuts for one thread, at most

struct SharedClass {
  std::mutex lock;
  FreeLink* list = nullptr;
  uint32_t count = 0;
};

struct SharedPool {
  SharedClass classes[kBlockClasses + 1];
  std::mutex chunkLock;
  std::vector<void*> chunks;  // kept reachable; never freed
  char* carve = nullptr;      // where the next new block is cut from
  char* carveEnd = nullptr;
};

SharedPool& Pool() {
  static SharedPool* pool = new SharedPool;
  return *pool;
}

inline BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }
inline size_t ClassBytes(uint32_t sizeClass) { return static_cast<size_t>(sizeClass) * 16; }

void* FromCHeap(size_t size) {
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  BlockHeader* header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->sizeClass = 0;
  header->size = size;
  return header + 1;
}

// Moves up to kTransfer blocks of a class from the shared pool into the cache.
bool Refill(BlockCache& cache, uint32_t sizeClass) {
  SharedClass& shared = Pool().classes[sizeClass];
  std::lock_guard<std::mutex> guard(shared.lock);
  if (shared.list == nullptr) return false;
  uint32_t moved = 0;
  while (shared.list != nullptr && moved < kTransfer) {
    FreeLink* link = shared.list;
    shared.list = link->next;
    link->next = static_cast<FreeLink*>(cache.lists[sizeClass]);
    cache.lists[sizeClass] = link;
    ++moved;
  }
  shared.count -= moved;
  cache.counts[sizeClass] += moved;
  return true;
}

// Cuts new blocks of a class from the current chunk: one for the caller and a
// run more into the caller's cache (whose list of that class is empty here).
// The run starts on a cache line of its own. A new chunk is taken when the
// rest is too small for one block (that rest stays unused).
void* Carve(BlockCache& cache, uint32_t sizeClass) {
  size_t bytes = sizeof(BlockHeader) + ClassBytes(sizeClass);
  size_t wanted = kRunBytes / bytes;
  if (wanted < 1) wanted = 1;
  if (wanted > kTransfer) wanted = kTransfer;
  char* first = nullptr;
  size_t cut = 0;
  {
    SharedPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.chunkLock);
    if (pool.carve != nullptr) {
      uintptr_t misalign = reinterpret_cast<uintptr_t>(pool.carve) % kLine;
      size_t skip = misalign != 0 ? kLine - misalign : 0;
      pool.carve = static_cast<size_t>(pool.carveEnd - pool.carve) > skip ? pool.carve + skip
                                                                          : pool.carveEnd;
    }
    if (pool.carve == nullptr || static_cast<size_t>(pool.carveEnd - pool.carve) < bytes) {
      char* chunk = static_cast<char*>(malloc(kChunkBytes + kLine));
      if (chunk == nullptr) return nullptr;
      pool.chunks.push_back(chunk);
      uintptr_t misalign = reinterpret_cast<uintptr_t>(chunk) % kLine;
      pool.carve = chunk + (misalign != 0 ? kLine - misalign : 0);
      pool.carveEnd = pool.carve + kChunkBytes;
    }
    cut = static_cast<size_t>(pool.carveEnd - pool.carve) / bytes;
    if (cut > wanted) cut = wanted;
    first = pool.carve;
    pool.carve += cut * bytes;
  }
  // The rest of the run goes into the cache, so that the next allocations of
  // this class come from it in address order.
  for (size_t k = cut; k-- > 0;) {
    BlockHeader* header = reinterpret_cast<BlockHeader*>(first + k * bytes);
    header->sizeClass = sizeClass;
    header->reserved = 0;
    header->size = 0;
    if (k == 0) break;
    FreeLink* link = reinterpret_cast<FreeLink*>(header + 1);
    link->next = static_cast<FreeLink*>(cache.lists[sizeClass]);
    cache.lists[sizeClass] = link;
    ++cache.counts[sizeClass];
  }
  return reinterpret_cast<BlockHeader*>(first) + 1;
}

// Gives `count` blocks from the head of the class's cached list to the pool.
void Spill(BlockCache& cache, uint32_t sizeClass, uint32_t count) {
  FreeLink* first = static_cast<FreeLink*>(cache.lists[sizeClass]);
  if (first == nullptr || count == 0) return;
  FreeLink* last = first;
  uint32_t moved = 1;
  while (moved < count && last->next != nullptr) {
    last = last->next;
    ++moved;
  }
  cache.lists[sizeClass] = last->next;
  cache.counts[sizeClass] -= moved;
  SharedClass& shared = Pool().classes[sizeClass];
  std::lock_guard<std::mutex> guard(shared.lock);
  last->next = shared.list;
  shared.list = first;
  shared.count += moved;
}

}  // namespace

void* AllocBlock(ThreadCounters* counters, size_t size) {
  if (size > ClassBytes(kBlockClasses)) return FromCHeap(size);
  uint32_t sizeClass = size == 0 ? 1 : static_cast<uint32_t>((size + 15) >> 4);
  BlockCache& cache = counters->blocks;
  void* block = PopCachedBlock(cache, size);
  if (block == nullptr && Refill(cache, sizeClass)) block = PopCachedBlock(cache, size);
  return block != nullptr ? block : Carve(cache, sizeClass);
}

void FreeBlock(ThreadCounters* counters, void* block) {
  BlockHeader* header = HeaderOf(block);
  if (header->sizeClass == 0) {
    free(header);
    return;
  }
  BlockCache& cache = counters->blocks;
  uint32_t sizeClass = header->sizeClass;
  if (cache.counts[sizeClass] >= kCacheLimit) Spill(cache, sizeClass, kTransfer);
  PushCachedBlock(cache, block);
}

void* ReallocBlock(ThreadCounters* counters, void* block, size_t size) {
  void* moved = AllocBlock(counters, size);
  if (moved == nullptr || block == nullptr) return moved;
  BlockHeader* header = HeaderOf(block);
  size_t old = header->sizeClass == 0 ? static_cast<size_t>(header->size)
                                      : ClassBytes(header->sizeClass);
  memcpy(moved, block, old < size ? old : size);
  FreeBlock(counters, block);
  return moved;
}

}  // namespace hvsim
