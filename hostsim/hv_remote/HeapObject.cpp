// Heap object 64003/5: blocks from HeapBlocks (a per-thread pool, or the C
// heap in sanitizer builds), counted per thread so that counting adds no
// shared write to an allocation on any core.
#include <string.h>

#include <atomic>

#include "hostsim/hv_remote/CallLog.h"
#include "hostsim/hv_remote/Counters.h"
#include "hostsim/hv_remote/Faults.h"
#include "hostsim/hv_remote/Framework.h"

namespace hvsim {
namespace {

std::atomic<long> g_heapObjectsOpen{0};

class HeapObject : public FrameworkObject {
 public:
  HeapObject() : FrameworkObject(Kind::Heap) {}
  void OnAdded(hOBJECT) override { g_heapObjectsOpen.fetch_add(1); }
  // Blocks still allocated stay allocated and counted, so that a leak shows.
  void OnClose() override { g_heapObjectsOpen.fetch_sub(1); }
};

// The allocation path takes no lock: the handle is trusted to be one of the
// framework's (every caller obtains it from ObjectCreateQuick) and only its
// record is read.
bool UsableHeap(hOBJECT heap) {
  if (heap == nullptr) return false;
  const ObjectRecord* record = RecordFromHandle(heap);
  return record->kind == Kind::Heap && record->state.load(std::memory_order_acquire) ==
                                           static_cast<uint32_t>(State::Open);
}

// Non-zero while any fault of the heap's operations or its null blocks is
// armed; the fast path reads only this.
std::atomic<int> g_heapFaultsArmed{0};

HVResult HeapFault(HVOp op) {
  return g_heapFaultsArmed.load(std::memory_order_acquire) != 0 ? CheckFault(op) : 0;
}
bool NullBlockFault() {
  return g_heapFaultsArmed.load(std::memory_order_relaxed) != 0 && HeapAllocFault();
}

// Every check and the fault injection; also the path of threads whose
// counters are not yet made or already gone. Kept out of line, with the
// free's, so that the fast paths below need no stack frame of their own.
[[gnu::noinline, gnu::cold]] HVResult AllocChecked(hOBJECT heap, void** out, uint32_t size) {
  LogCall(HVOp::HeapAllocMem, heap, {size});
  ThreadCounters* counters = MyCounters();
  CountCall(counters, HVOp::HeapAllocMem);
  HVResult result = HeapFault(HVOp::HeapAllocMem);
  if (out == nullptr) return HV_E_INVALID_ARGUMENT;
  *out = nullptr;
  if (result < 0) return result;
  if (!UsableHeap(heap)) return HV_E_INVALID_HANDLE;
  if (NullBlockFault()) return HV_E_OUT_OF_MEMORY;
  void* block = AllocBlock(counters, size);
  if (block == nullptr) return HV_E_OUT_OF_MEMORY;
  CountLiveBlocks(counters, 1);
  *out = block;
  return 0;
}

// The common case inline: a thread with counters of its own (written only by
// itself) and no fault armed.
HVResult HeapAllocMem(hOBJECT heap, void** out, uint32_t size) {
  ThreadCounters* counters = t_counters;
  if (counters == nullptr || out == nullptr ||
      g_heapFaultsArmed.load(std::memory_order_acquire) != 0)
    return AllocChecked(heap, out, size);
  std::atomic<long>& calls = counters->calls[static_cast<int>(HVOp::HeapAllocMem)];
  calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!UsableHeap(heap)) {
    *out = nullptr;
    return HV_E_INVALID_HANDLE;
  }
  void* block = kBlocksFromPool ? PopCachedBlock(counters->blocks, size) : nullptr;
  if (block == nullptr) block = AllocBlock(counters, size);
  if (block == nullptr) {
    *out = nullptr;
    return HV_E_OUT_OF_MEMORY;
  }
  counters->liveBlocks.store(counters->liveBlocks.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
  *out = block;
  return 0;
}

HVResult HeapReallocMem(hOBJECT heap, void** out, void* block, uint32_t size) {
  ThreadCounters* counters = MyCounters();
  CountCall(counters, HVOp::HeapReallocMem);
  HVResult result = HeapFault(HVOp::HeapReallocMem);
  if (out == nullptr) return HV_E_INVALID_ARGUMENT;
  *out = nullptr;
  if (result < 0) return result;
  if (!UsableHeap(heap)) return HV_E_INVALID_HANDLE;
  if (NullBlockFault()) return HV_E_OUT_OF_MEMORY;
  // On failure the old block stays allocated and owned by the caller.
  void* moved = ReallocBlock(counters, block, size);
  if (moved == nullptr) return HV_E_OUT_OF_MEMORY;
  if (block == nullptr) CountLiveBlocks(counters, 1);
  *out = moved;
  return 0;
}

[[gnu::noinline, gnu::cold]] HVResult FreeChecked(hOBJECT heap, void* block) {
  LogCall(HVOp::HeapFreeMem, heap, {Arg(block)});
  ThreadCounters* counters = MyCounters();
  CountCall(counters, HVOp::HeapFreeMem);
  HVResult result = HeapFault(HVOp::HeapFreeMem);
  if (result < 0) return result;
  if (!UsableHeap(heap)) return HV_E_INVALID_HANDLE;
  if (block == nullptr) return 0;
  FreeBlock(counters, block);
  CountLiveBlocks(counters, -1);
  return 0;
}

HVResult HeapFreeMem(hOBJECT heap, void* block) {
  ThreadCounters* counters = t_counters;
  if (counters == nullptr || block == nullptr ||
      g_heapFaultsArmed.load(std::memory_order_acquire) != 0)
    return FreeChecked(heap, block);
  std::atomic<long>& calls = counters->calls[static_cast<int>(HVOp::HeapFreeMem)];
  calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!UsableHeap(heap)) return HV_E_INVALID_HANDLE;
  if (!(kBlocksFromPool && PushCachedBlock(counters->blocks, block))) FreeBlock(counters, block);
  counters->liveBlocks.store(counters->liveBlocks.load(std::memory_order_relaxed) - 1,
                             std::memory_order_relaxed);
  return 0;
}

const HVHeapIface kHeapIface = {HeapAllocMem, HeapReallocMem, HeapFreeMem};

}  // namespace

void SetHeapFaultsArmed(bool armed) {
  g_heapFaultsArmed.store(armed ? 1 : 0, std::memory_order_release);
}

Created CreateHeapObject() { return Created{std::make_shared<HeapObject>(), &kHeapIface}; }

}  // namespace hvsim

HV_API long HVControlHeapLiveBlocks() { return hvsim::LiveBlocks(); }
HV_API long HVControlHeapObjectsOpen() { return hvsim::g_heapObjectsOpen.load(); }
HV_API void HVControlHeapFailAlloc(int skip, int times) { hvsim::SetHeapAllocFault(skip, times); }
