// Module heap against glibc malloc/free: pairs of 16 to 256 bytes, on the
// private-heap backing and on the framework heap stand-in, from one thread
// and from one thread per core, each thread timing both side by side.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <mutex>

#include "bench/BenchMain.h"
#include "bench/PairedTimer.h"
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

// One round: kBatch blocks of the size table taken, then given back in order.
template <typename Alloc, typename Free>
void Round(unsigned& index, Alloc alloc, Free release) {
  void* blocks[kBatch];
  for (int i = 0; i < kBatch; ++i) blocks[i] = alloc(kSizes.sizes[(index + i) & 255]);
  benchmark::DoNotOptimize(blocks);
  for (int i = 0; i < kBatch; ++i) release(blocks[i]);
  index += kBatch;
}

// Both allocators in every thread's loop, kRounds rounds a block, timed side by
// side; with every thread doing the same, the ratio of the times per pair is
// the ratio of the throughputs.
constexpr int kRounds = 32;

template <Backing kBacking>
void PairedModuleHeap(benchmark::State& state) {
  CheckBacking(state, kBacking);
  unsigned index = static_cast<unsigned>(state.thread_index()) * 37u;
  RunPaired(
      state, kRounds * kBatch,
      [&index] {
        for (int r = 0; r < kRounds; ++r)
          Round(index, [](unsigned long size) { return MemAlloc(size); }, [](void* p) { MemFree(p); });
      },
      [&index] {
        for (int r = 0; r < kRounds; ++r)
          Round(index, [](unsigned long size) { return malloc(size); }, [](void* p) { free(p); });
      });
}

}  // namespace

void RegisterBenchmarks() {
  for (int threads : {1, BenchCores()}) {
    benchmark::RegisterBenchmark("heap/paired_private", PairedModuleHeap<Backing::Private>)
        ->Setup(SetUpPrivate)
        ->Teardown(TearDownHeap)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("heap/paired_framework", PairedModuleHeap<Backing::Framework>)
        ->Setup(SetUpFramework)
        ->Teardown(TearDownHeap)
        ->Threads(threads)
        ->UseRealTime();
  }
}
