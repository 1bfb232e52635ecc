// Heap object 64003/5: blocks from the C heap, counted per thread so that
// counting adds no shared write to an allocation on any core. The C heap is
// kept underneath (rather than a pool of our own) so that the sanitizers see
// every block the component allocates.
#include <stdlib.h>
#include <string.h>

#include <atomic>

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

HVResult HeapAllocMem(hOBJECT heap, void** out, uint32_t size) {
  ThreadCounters* counters = MyCounters();
  CountCall(counters, HVOp::HeapAllocMem);
  HVResult result = HeapFault(HVOp::HeapAllocMem);
  if (out == nullptr) return HV_E_INVALID_ARGUMENT;
  *out = nullptr;
  if (result < 0) return result;
  if (!UsableHeap(heap)) return HV_E_INVALID_HANDLE;
  if (NullBlockFault()) return HV_E_OUT_OF_MEMORY;
  void* block = malloc(size != 0 ? size : 1);
  if (block == nullptr) return HV_E_OUT_OF_MEMORY;
  CountLiveBlocks(counters, 1);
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
  void* moved = realloc(block, size != 0 ? size : 1);
  if (moved == nullptr) return HV_E_OUT_OF_MEMORY;
  if (block == nullptr) CountLiveBlocks(counters, 1);
  *out = moved;
  return 0;
}

HVResult HeapFreeMem(hOBJECT heap, void* block) {
  ThreadCounters* counters = MyCounters();
  CountCall(counters, HVOp::HeapFreeMem);
  HVResult result = HeapFault(HVOp::HeapFreeMem);
  if (result < 0) return result;
  if (!UsableHeap(heap)) return HV_E_INVALID_HANDLE;
  if (block == nullptr) return 0;
  free(block);
  CountLiveBlocks(counters, -1);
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
