// Where the heap object's blocks come from. Two sources, chosen by the build:
// a pool of size classes with a cache per thread (the normal build: faster
// than the C heap, and it shares the thread-local lookup of the counters), and
// the C heap itself (sanitizer builds, so that every block the component uses
// stays visible to them).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hvsim {

// Blocks up to kBlockClasses * 16 bytes come from size classes of 16-byte
// steps; larger ones from the C heap.
constexpr int kBlockClasses = 64;

// One thread's cached free blocks, per size class (used by the pool only).
struct BlockCache {
  void* lists[kBlockClasses + 1];
  uint32_t counts[kBlockClasses + 1];
};

// Every pool block starts 16 bytes after its header.
struct BlockHeader {
  uint32_t sizeClass;  // 0: a block from the C heap
  uint32_t reserved;
  uint64_t size;       // the C heap's blocks: the size asked for
};
static_assert(sizeof(BlockHeader) == 16, "blocks stay 16-byte aligned");

struct FreeLink {
  FreeLink* next;
};

// Blocks per class a thread keeps before it hands some to the shared pool.
// Nothing runs at thread exit, so an ended thread's cache stays unused: the
// bound keeps that small.
constexpr uint32_t kCacheLimit = 256;

// True when the blocks come from the pool (the build chooses the source): a
// constant, so that the allocation's fast path tests nothing for it.
constexpr bool kBlocksFromPool = HV_BLOCKS_FROM_POOL != 0;

// The allocation's fast path: a block from the thread's cache, or null when
// the cache has none of that size (AllocBlock then does the rest).
inline void* PopCachedBlock(BlockCache& cache, size_t size) {
  if (size > static_cast<size_t>(kBlockClasses) * 16) return nullptr;
  uint32_t sizeClass = size == 0 ? 1 : static_cast<uint32_t>((size + 15) >> 4);
  FreeLink* link = static_cast<FreeLink*>(cache.lists[sizeClass]);
  if (link == nullptr) return nullptr;
  cache.lists[sizeClass] = link->next;
  --cache.counts[sizeClass];
  return link;
}

// The free's fast path: false when the block must go through FreeBlock.
inline bool PushCachedBlock(BlockCache& cache, void* block) {
  uint32_t sizeClass = (static_cast<BlockHeader*>(block) - 1)->sizeClass;
  if (sizeClass == 0 || cache.counts[sizeClass] >= kCacheLimit) return false;
  FreeLink* link = static_cast<FreeLink*>(block);
  link->next = static_cast<FreeLink*>(cache.lists[sizeClass]);
  cache.lists[sizeClass] = link;
  ++cache.counts[sizeClass];
  return true;
}

struct ThreadCounters;

// Null when no memory is left. `counters` is the calling thread's.
void* AllocBlock(ThreadCounters* counters, size_t size);
void FreeBlock(ThreadCounters* counters, void* block);
// A block of `size` bytes holding the old block's bytes (as many as fit); the
// old block is freed. Null (and the old block kept) when no memory is left.
void* ReallocBlock(ThreadCounters* counters, void* block, size_t size);

}  // namespace hvsim
