// The pool: every block carries a 16-byte header with its size class (0: from
// the C heap, with its size). A thread allocates from and frees into its own
// cache without a lock; a cache that grows past a bound, and the cache of a
// thread that ends, hands blocks to a shared pool per class, which a thread
// whose cache is empty draws from before carving new blocks; the uncarved end
// of an ended thread's chunk is carved by the next thread that needs room.
// Chunks are never given back, so memory stays bounded by the most ever live
// at once (plus what the caches hold).
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "hostsim/hv_remote/Counters.h"
#include "hostsim/hv_remote/HeapBlocks.h"

namespace hvsim {

const bool kBlocksFromPool = true;

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr uint32_t kTransfer = 512;     // blocks moved to or from the shared pool at once

struct SharedClass {
  std::mutex lock;
  FreeLink* list = nullptr;
  uint32_t count = 0;
};

struct Remainder {
  char* carve;
  char* carveEnd;
};

struct SharedPool {
  SharedClass classes[kBlockClasses + 1];
  std::mutex chunkLock;
  std::vector<void*> chunks;           // kept reachable; never freed
  std::vector<Remainder> remainders;   // uncarved ends of chunks of threads that ended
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

// A place to carve from: the end of a chunk a thread left behind, or a new
// chunk. (What is left of the current chunk when it is too small stays unused.)
bool NewCarve(BlockCache& cache, size_t bytes) {
  SharedPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.chunkLock);
  for (size_t i = 0; i < pool.remainders.size(); ++i) {
    Remainder r = pool.remainders[i];
    if (static_cast<size_t>(r.carveEnd - r.carve) >= bytes) {
      pool.remainders[i] = pool.remainders.back();
      pool.remainders.pop_back();
      cache.carve = r.carve;
      cache.carveEnd = r.carveEnd;
      return true;
    }
  }
  char* chunk = static_cast<char*>(malloc(kChunkBytes + 16));
  if (chunk == nullptr) return false;
  pool.chunks.push_back(chunk);
  // Blocks are 16-byte aligned wherever the C heap's own alignment is smaller.
  uintptr_t misalign = reinterpret_cast<uintptr_t>(chunk) % 16;
  cache.carve = chunk + (misalign != 0 ? 16 - misalign : 0);
  cache.carveEnd = cache.carve + kChunkBytes;
  return true;
}

// Carves one block of a class from the thread's chunk.
void* Carve(BlockCache& cache, uint32_t sizeClass) {
  size_t bytes = sizeof(BlockHeader) + ClassBytes(sizeClass);
  if (cache.carve == nullptr || static_cast<size_t>(cache.carveEnd - cache.carve) < bytes) {
    if (!NewCarve(cache, bytes)) return nullptr;
  }
  BlockHeader* header = reinterpret_cast<BlockHeader*>(cache.carve);
  cache.carve += bytes;
  header->sizeClass = sizeClass;
  header->size = 0;
  return header + 1;
}

// Gives `count` blocks of the class's cached list (from its head) to the pool.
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
  uint32_t sizeClass = size == 0 ? 1 : static_cast<uint32_t>((size + 15) >> 4);
  if (size > ClassBytes(kBlockClasses) || counters->shared) return FromCHeap(size);
  BlockCache& cache = counters->blocks;
  FreeLink* link = static_cast<FreeLink*>(cache.lists[sizeClass]);
  if (link == nullptr && Refill(cache, sizeClass))
    link = static_cast<FreeLink*>(cache.lists[sizeClass]);
  if (link != nullptr) {
    cache.lists[sizeClass] = link->next;
    --cache.counts[sizeClass];
    return link;
  }
  return Carve(cache, sizeClass);
}

void FreeBlock(ThreadCounters* counters, void* block) {
  BlockHeader* header = HeaderOf(block);
  uint32_t sizeClass = header->sizeClass;
  if (sizeClass == 0) {
    free(header);
    return;
  }
  if (counters->shared) {
    SharedClass& shared = Pool().classes[sizeClass];
    std::lock_guard<std::mutex> guard(shared.lock);
    FreeLink* link = static_cast<FreeLink*>(block);
    link->next = shared.list;
    shared.list = link;
    ++shared.count;
    return;
  }
  BlockCache& cache = counters->blocks;
  FreeLink* link = static_cast<FreeLink*>(block);
  link->next = static_cast<FreeLink*>(cache.lists[sizeClass]);
  cache.lists[sizeClass] = link;
  if (++cache.counts[sizeClass] > kCacheLimit) Spill(cache, sizeClass, kTransfer);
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

void ReleaseThreadBlocks(ThreadCounters* counters) {
  BlockCache& cache = counters->blocks;
  for (uint32_t c = 1; c <= static_cast<uint32_t>(kBlockClasses); ++c)
    Spill(cache, c, cache.counts[c]);
  // The uncarved end of the chunk goes to the next thread that needs one.
  if (cache.carve != nullptr && cache.carveEnd - cache.carve >= 1024) {
    SharedPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.chunkLock);
    pool.remainders.push_back(Remainder{cache.carve, cache.carveEnd});
  }
  cache.carve = nullptr;
  cache.carveEnd = nullptr;
}

}  // namespace hvsim
