// Module heap against glibc malloc/free: pairs of 16 to 256 bytes, on the
// private-heap backing and on the framework heap stand-in, from one thread
// and from one thread per core.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <mutex>

#include "bench/BenchMain.h"
#include "host/Halvic.h"
#include "runtime/ModuleHeap.h"

namespace {

// Blocks kept live at once by each thread: a small working set, freed in the
// order they were taken, as strings and wire buffers are.
constexpr int kBatch = 16;

// Sizes 16..256 bytes in a fixed spread, the same for every allocator.
struct SizeTable {
  unsigned long sizes[256];
  SizeTable() {
    unsigned seed = 12345;
    for (unsigned long& size : sizes) {
      seed = seed * 1103515245u + 12345u;
      size = 16 + (seed >> 16) % 241;
    }
  }
};
const SizeTable kSizes;

enum class Backing { Private, Framework };

std::mutex g_heapLock;
Backing g_backing = Backing::Private;

// Exactly one reference is held while a module heap benchmark runs; the
// backing is chosen afresh by the first reference.
void AcquireBacking(Backing backing) {
  std::lock_guard<std::mutex> hold(g_heapLock);
  static bool setUp = false;
  if (!setUp) {
    ModuleHeapSetUp();
    setUp = true;
  }
  while (ModuleHeapSnapshot().refCount > 0) HeapRelease();
  hOBJECT root = nullptr;
  if (backing == Backing::Framework) HVGetRoot(&root);
  HeapAcquire(root);
  g_backing = backing;
}

void SetUpPrivate(const benchmark::State&) { AcquireBacking(Backing::Private); }
void SetUpFramework(const benchmark::State&) { AcquireBacking(Backing::Framework); }
void TearDownHeap(const benchmark::State&) {
  std::lock_guard<std::mutex> hold(g_heapLock);
  while (ModuleHeapSnapshot().refCount > 0) HeapRelease();
}

void CheckBacking(benchmark::State& state, Backing wanted) {
  ModuleHeapState snapshot = ModuleHeapSnapshot();
  bool ok = wanted == Backing::Private ? snapshot.win32Heap != nullptr && !snapshot.frameworkHeap
                                       : snapshot.frameworkHeap != nullptr && !snapshot.win32Heap;
  if (!ok) state.SkipWithError("the module heap did not take the wanted backing");
}

template <Backing kBacking>
void OursModuleHeap(benchmark::State& state) {
  CheckBacking(state, kBacking);
  void* blocks[kBatch];
  unsigned index = static_cast<unsigned>(state.thread_index()) * 37u;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = MemAlloc(kSizes.sizes[(index + i) & 255]);
    for (int i = 0; i < kBatch; ++i) MemFree(blocks[i]);
    benchmark::DoNotOptimize(blocks);
    index += kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BaseMalloc(benchmark::State& state) {
  void* blocks[kBatch];
  unsigned index = static_cast<unsigned>(state.thread_index()) * 37u;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = malloc(kSizes.sizes[(index + i) & 255]);
    benchmark::DoNotOptimize(blocks);
    for (int i = 0; i < kBatch; ++i) free(blocks[i]);
    index += kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

void RegisterBenchmarks() {
  for (int threads : {1, BenchCores()}) {
    benchmark::RegisterBenchmark("heap/ours_private", OursModuleHeap<Backing::Private>)
        ->Setup(SetUpPrivate)
        ->Teardown(TearDownHeap)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("heap/ours_framework", OursModuleHeap<Backing::Framework>)
        ->Setup(SetUpFramework)
        ->Teardown(TearDownHeap)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("heap/base_malloc", BaseMalloc)->Threads(threads)->UseRealTime();
  }
}
