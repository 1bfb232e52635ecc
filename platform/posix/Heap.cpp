// Private heaps: HeapCreate, HeapAlloc, HeapFree, HeapSize, HeapDestroy.
//
// Small blocks (up to 64 KiB) come in size classes carved from 1 MiB chunks the
// heap owns; each thread keeps its own free lists per heap, so an allocation or
// a free touches no lock until a list runs empty or grows too long, when a
// batch moves from or to the heap's central lists under the heap's lock.
// Larger blocks come from malloc and are linked into the heap. HeapDestroy
// gives back the chunks, the large blocks and the thread lists, so every block
// still in the heap is freed with it.
#include <pthread.h>
#include <stdlib.h>

#include <mutex>
#include <unordered_map>

#include "platform/posix/Win32Posix.h"

namespace {

const size_t kHeaderSize = 16;
const size_t kChunkSize = 1u << 20;
const size_t kChunkHeaderSize = 16;
const int kStepClasses = 64;                 // 16, 32, ..., 1024
const int kClassCount = kStepClasses + 6;    // then 2048, ..., 65536
const size_t kLargestSmall = 65536;
const uint16_t kLargeClass = 0xFFFF;
const uint8_t kBlockMagic = 0xB7;
const uint8_t kStateFree = 0;
const uint8_t kStateUsed = 1;
const uint32_t kHeapMagic = 0x51564850u;  // "QVHP"
const int kThreadSlots = 8;

constexpr size_t ClassSize(int c) {
  return c < kStepClasses ? static_cast<size_t>(c + 1) * 16 : size_t(1024) << (c - kStepClasses + 1);
}

inline int ClassOf(size_t bytes) {
  if (bytes <= 1024) return bytes == 0 ? 0 : static_cast<int>((bytes - 1) >> 4);
  int width = 64 - __builtin_clzll(static_cast<unsigned long long>(bytes - 1));
  return kStepClasses + width - 11;
}

// How many free blocks of a class a thread keeps before giving some back:
// about 256 KiB worth, between 4 and 512 blocks.
constexpr unsigned ComputeCacheLimit(int c) {
  return (256 * 1024) / ClassSize(c) > 512 ? 512
         : (256 * 1024) / ClassSize(c) < 4 ? 4
                                           : static_cast<unsigned>((256 * 1024) / ClassSize(c));
}

struct CacheLimits {
  unsigned values[kClassCount];
  constexpr CacheLimits() : values() {
    for (int c = 0; c < kClassCount; ++c) values[c] = ComputeCacheLimit(c);
  }
};

constexpr CacheLimits kCacheLimits;

inline unsigned CacheLimit(int c) { return kCacheLimits.values[c]; }

struct Heap;

struct BlockHeader {
  Heap* heap;
  uint32_t requested;
  uint16_t sizeClass;
  uint8_t state;
  uint8_t magic;
};
static_assert(sizeof(BlockHeader) == kHeaderSize, "block header size");

struct LargeBlock {
  LargeBlock* previous;
  LargeBlock* next;
  size_t requested;
  size_t reserved;
  BlockHeader header;
};
static_assert(sizeof(LargeBlock) % 16 == 0, "large block alignment");

struct FreeBlock {
  FreeBlock* next;
};

struct Chunk {
  Chunk* next;
  size_t size;
};

struct ThreadCache {
  FreeBlock* lists[kClassCount];
  unsigned counts[kClassCount];
  ThreadCache* nextOfHeap;   // every cache of the heap, for HeapDestroy
  ThreadCache* nextSpare;    // caches given back by ended threads
};

struct Heap {
  // Read on every call; kept off the cache lines that the lock and the
  // central lists write.
  uint32_t magic;
  uint64_t id;
  size_t maximum;  // 0: growable
  alignas(64) std::mutex lock;
  FreeBlock* central[kClassCount];
  unsigned centralCounts[kClassCount];
  char* bump;
  char* bumpEnd;
  Chunk* chunks;
  LargeBlock* large;
  size_t committed;
  ThreadCache* caches;
  ThreadCache* spares;
};

// Live heaps by id, so that a thread's lists are only handed back to a heap
// that still exists.
struct HeapRegistry {
  std::mutex lock;
  uint64_t nextId = 1;
  std::unordered_map<uint64_t, Heap*> live;
};

HeapRegistry& Registry() {
  static HeapRegistry* registry = new HeapRegistry;
  return *registry;
}

struct ThreadSlot {
  Heap* heap;
  uint64_t id;
  ThreadCache* cache;
};

struct ThreadSlots {
  ThreadSlot slots[kThreadSlots];
};

__attribute__((tls_model("initial-exec"))) thread_local ThreadSlots* t_slots = nullptr;
// A copy of slots[0], the heap this thread used last, kept in the thread's own
// block so that the common call finds its lists with one load less.
__attribute__((tls_model("initial-exec"))) thread_local ThreadSlot t_recent = {nullptr, 0, nullptr};

pthread_key_t g_slotsKey;
pthread_once_t g_slotsKeyOnce = PTHREAD_ONCE_INIT;

// Moves a cache's blocks to its heap's central lists and parks the cache,
// when the heap still exists.
void ReturnCache(const ThreadSlot& slot) {
  HeapRegistry& registry = Registry();
  std::lock_guard<std::mutex> registryGuard(registry.lock);
  auto found = registry.live.find(slot.id);
  if (found == registry.live.end() || found->second != slot.heap) return;
  Heap* heap = slot.heap;
  ThreadCache* cache = slot.cache;
  std::lock_guard<std::mutex> guard(heap->lock);
  for (int c = 0; c < kClassCount; ++c) {
    while (cache->lists[c] != nullptr) {
      FreeBlock* block = cache->lists[c];
      cache->lists[c] = block->next;
      block->next = heap->central[c];
      heap->central[c] = block;
      ++heap->centralCounts[c];
    }
    cache->counts[c] = 0;
  }
  cache->nextSpare = heap->spares;
  heap->spares = cache;
}

void ReleaseThreadSlots(void* value) {
  ThreadSlots* slots = static_cast<ThreadSlots*>(value);
  for (const ThreadSlot& slot : slots->slots) {
    if (slot.heap != nullptr) ReturnCache(slot);
  }
  if (t_slots == slots) {
    t_slots = nullptr;
    t_recent = ThreadSlot{nullptr, 0, nullptr};
  }
  free(slots);
}

void MakeSlotsKey() { pthread_key_create(&g_slotsKey, ReleaseThreadSlots); }

ThreadCache* NewCache(Heap* heap) {
  std::lock_guard<std::mutex> guard(heap->lock);
  ThreadCache* cache = heap->spares;
  if (cache != nullptr) {
    heap->spares = cache->nextSpare;
    return cache;
  }
  // Cache-line aligned: the lists of two threads never share a line.
  size_t size = (sizeof(ThreadCache) + 63) & ~size_t(63);
  cache = static_cast<ThreadCache*>(aligned_alloc(64, size));
  if (cache == nullptr) return nullptr;
  memset(cache, 0, sizeof(ThreadCache));
  cache->nextOfHeap = heap->caches;
  heap->caches = cache;
  return cache;
}

__attribute__((noinline)) ThreadCache* SlowCacheFor(Heap* heap) {
  ThreadSlots* slots = t_slots;
  if (slots == nullptr) {
    pthread_once(&g_slotsKeyOnce, MakeSlotsKey);
    slots = static_cast<ThreadSlots*>(calloc(1, sizeof(ThreadSlots)));
    if (slots == nullptr) return nullptr;
    pthread_setspecific(g_slotsKey, slots);
    t_slots = slots;
  }
  if (slots->slots[0].heap == heap && slots->slots[0].id == heap->id) {
    t_recent = slots->slots[0];
    return t_recent.cache;
  }
  for (int i = 1; i < kThreadSlots; ++i) {
    if (slots->slots[i].heap == heap && slots->slots[i].id == heap->id) {
      // Move to the front: the next call finds it at once.
      ThreadSlot found = slots->slots[i];
      for (int j = i; j > 0; --j) slots->slots[j] = slots->slots[j - 1];
      slots->slots[0] = found;
      t_recent = found;
      return found.cache;
    }
  }
  ThreadCache* cache = NewCache(heap);
  if (cache == nullptr) return nullptr;
  // The least recently used slot makes room; its lists go back to its heap.
  ThreadSlot evicted = slots->slots[kThreadSlots - 1];
  if (evicted.heap != nullptr) ReturnCache(evicted);
  for (int j = kThreadSlots - 1; j > 0; --j) slots->slots[j] = slots->slots[j - 1];
  slots->slots[0] = ThreadSlot{heap, heap->id, cache};
  t_recent = slots->slots[0];
  return cache;
}

inline ThreadCache* CacheFor(Heap* heap) {
  if (__builtin_expect(t_recent.heap == heap && t_recent.id == heap->id, 1)) return t_recent.cache;
  return SlowCacheFor(heap);
}

// Under the heap lock: a new chunk for blocks of `blockSize` bytes.
bool GrowBump(Heap* heap, size_t blockSize) {
  size_t size = kChunkSize;
  if (heap->maximum != 0) {
    size_t left = heap->maximum > heap->committed ? heap->maximum - heap->committed : 0;
    if (left < size) size = left;
    if (size < kChunkHeaderSize + blockSize) return false;
  }
  Chunk* chunk = static_cast<Chunk*>(malloc(size));
  if (chunk == nullptr) return false;
  chunk->next = heap->chunks;
  chunk->size = size;
  heap->chunks = chunk;
  heap->committed += size;
  heap->bump = reinterpret_cast<char*>(chunk) + kChunkHeaderSize;
  heap->bumpEnd = reinterpret_cast<char*>(chunk) + size;
  return true;
}

// Fills an empty thread list of class `c`: from the central list, else carved new.
__attribute__((noinline)) FreeBlock* Refill(Heap* heap, ThreadCache* cache, int c) {
  unsigned batch = CacheLimit(c) / 2;
  if (batch == 0) batch = 1;
  std::lock_guard<std::mutex> guard(heap->lock);
  unsigned moved = 0;
  while (moved < batch && heap->central[c] != nullptr) {
    FreeBlock* block = heap->central[c];
    heap->central[c] = block->next;
    --heap->centralCounts[c];
    block->next = cache->lists[c];
    cache->lists[c] = block;
    ++moved;
  }
  size_t blockSize = kHeaderSize + ClassSize(c);
  while (moved < batch) {
    if (static_cast<size_t>(heap->bumpEnd - heap->bump) < blockSize) {
      if (moved > 0 || !GrowBump(heap, blockSize)) break;
    }
    BlockHeader* header = reinterpret_cast<BlockHeader*>(heap->bump);
    heap->bump += blockSize;
    header->heap = heap;
    header->requested = 0;
    header->sizeClass = static_cast<uint16_t>(c);
    header->state = kStateFree;
    header->magic = kBlockMagic;
    FreeBlock* block = reinterpret_cast<FreeBlock*>(header + 1);
    block->next = cache->lists[c];
    cache->lists[c] = block;
    ++moved;
  }
  cache->counts[c] += moved;
  FreeBlock* block = cache->lists[c];
  if (block != nullptr) {
    cache->lists[c] = block->next;
    --cache->counts[c];
  }
  return block;
}

// Gives half of a long thread list back to the central list.
__attribute__((noinline)) void Drain(Heap* heap, ThreadCache* cache, int c) {
  unsigned keep = CacheLimit(c) / 2;
  std::lock_guard<std::mutex> guard(heap->lock);
  while (cache->counts[c] > keep) {
    FreeBlock* block = cache->lists[c];
    cache->lists[c] = block->next;
    --cache->counts[c];
    block->next = heap->central[c];
    heap->central[c] = block;
    ++heap->centralCounts[c];
  }
}

void* AllocLarge(Heap* heap, size_t bytes) {
  if (bytes > SIZE_MAX - sizeof(LargeBlock)) return nullptr;
  size_t total = sizeof(LargeBlock) + bytes;
  std::lock_guard<std::mutex> guard(heap->lock);
  if (heap->maximum != 0 && (heap->committed > heap->maximum || total > heap->maximum - heap->committed)) {
    return nullptr;
  }
  LargeBlock* block = static_cast<LargeBlock*>(malloc(total));
  if (block == nullptr) return nullptr;
  block->previous = nullptr;
  block->next = heap->large;
  if (heap->large != nullptr) heap->large->previous = block;
  heap->large = block;
  heap->committed += total;
  block->requested = bytes;
  block->header.heap = heap;
  block->header.requested = 0;
  block->header.sizeClass = kLargeClass;
  block->header.state = kStateUsed;
  block->header.magic = kBlockMagic;
  return &block->header + 1;
}

void FreeLarge(Heap* heap, BlockHeader* header) {
  LargeBlock* block = reinterpret_cast<LargeBlock*>(reinterpret_cast<char*>(header) - offsetof(LargeBlock, header));
  std::lock_guard<std::mutex> guard(heap->lock);
  if (block->previous != nullptr) block->previous->next = block->next;
  else heap->large = block->next;
  if (block->next != nullptr) block->next->previous = block->previous;
  heap->committed -= sizeof(LargeBlock) + block->requested;
  block->header.magic = 0;
  free(block);
}

Heap* HeapOf(HANDLE handle) {
  Heap* heap = static_cast<Heap*>(handle);
  return heap != nullptr && heap->magic == kHeapMagic ? heap : nullptr;
}

// The header of a block of `heap` that is in use, or null.
BlockHeader* UsedHeader(Heap* heap, LPCVOID memory) {
  if (memory == nullptr || (reinterpret_cast<uintptr_t>(memory) & 15u) != 0) return nullptr;
  BlockHeader* header = reinterpret_cast<BlockHeader*>(const_cast<void*>(memory)) - 1;
  if (header->magic != kBlockMagic || header->heap != heap || header->state != kStateUsed) {
    return nullptr;
  }
  return header;
}

}  // namespace

extern "C" {

HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize) {
  Heap* heap = new (std::nothrow) Heap();
  if (heap == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  heap->maximum = maximumSize;
  HeapRegistry& registry = Registry();
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    heap->id = registry.nextId++;
    registry.live[heap->id] = heap;
  }
  heap->magic = kHeapMagic;
  return heap;
}

BOOL HeapDestroy(HANDLE handle) {
  Heap* heap = HeapOf(handle);
  if (heap == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    HeapRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.live.erase(heap->id);
  }
  heap->magic = 0;
  for (Chunk* chunk = heap->chunks; chunk != nullptr;) {
    Chunk* next = chunk->next;
    free(chunk);
    chunk = next;
  }
  for (LargeBlock* block = heap->large; block != nullptr;) {
    LargeBlock* next = block->next;
    free(block);
    block = next;
  }
  for (ThreadCache* cache = heap->caches; cache != nullptr;) {
    ThreadCache* next = cache->nextOfHeap;
    free(cache);
    cache = next;
  }
  // The calling thread's slot is cleared at once; other threads see the id change.
  ThreadSlots* slots = t_slots;
  if (slots != nullptr) {
    for (ThreadSlot& slot : slots->slots) {
      if (slot.heap == heap && slot.id == heap->id) slot = ThreadSlot{nullptr, 0, nullptr};
    }
  }
  if (t_recent.heap == heap) t_recent = ThreadSlot{nullptr, 0, nullptr};
  delete heap;
  return TRUE;
}

LPVOID HeapAlloc(HANDLE handle, DWORD flags, SIZE_T bytes) {
  Heap* heap = HeapOf(handle);
  if (heap == nullptr) return nullptr;
  void* memory;
  if (bytes > kLargestSmall) {
    memory = AllocLarge(heap, bytes);
    if (memory == nullptr) return nullptr;
  } else {
    int c = ClassOf(bytes);
    ThreadCache* cache = CacheFor(heap);
    if (cache == nullptr) return nullptr;
    FreeBlock* block = cache->lists[c];
    if (block != nullptr) {
      cache->lists[c] = block->next;
      --cache->counts[c];
    } else {
      block = Refill(heap, cache, c);
      if (block == nullptr) return nullptr;
    }
    BlockHeader* header = reinterpret_cast<BlockHeader*>(block) - 1;
    header->state = kStateUsed;
    header->requested = static_cast<uint32_t>(bytes);
    memory = block;
  }
  if ((flags & HEAP_ZERO_MEMORY) != 0) memset(memory, 0, bytes);
  return memory;
}

BOOL HeapFree(HANDLE handle, DWORD flags, LPVOID memory) {
  if (memory == nullptr) return TRUE;
  Heap* heap = HeapOf(handle);
  BlockHeader* header = heap == nullptr ? nullptr : UsedHeader(heap, memory);
  if (header == nullptr) {
    // Not a block in use of this heap (or freed already): nothing is touched.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (header->sizeClass == kLargeClass) {
    FreeLarge(heap, header);
    return TRUE;
  }
  int c = header->sizeClass;
  ThreadCache* cache = CacheFor(heap);
  if (cache == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  header->state = kStateFree;
  FreeBlock* block = static_cast<FreeBlock*>(memory);
  block->next = cache->lists[c];
  cache->lists[c] = block;
  if (++cache->counts[c] > CacheLimit(c)) Drain(heap, cache, c);
  return TRUE;
}

SIZE_T HeapSize(HANDLE handle, DWORD flags, LPCVOID memory) {
  Heap* heap = HeapOf(handle);
  BlockHeader* header = heap == nullptr ? nullptr : UsedHeader(heap, memory);
  if (header == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<SIZE_T>(-1);
  }
  if (header->sizeClass == kLargeClass) {
    const LargeBlock* block = reinterpret_cast<const LargeBlock*>(
        reinterpret_cast<const char*>(header) - offsetof(LargeBlock, header));
    return block->requested;
  }
  return header->requested;
}

HANDLE GetProcessHeap(void) {
  static HANDLE processHeap = HeapCreate(0, 0, 0);
  return processHeap;
}

}  // extern "C"
