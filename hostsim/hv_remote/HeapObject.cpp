// Heap object 64003/5: blocks from the C heap, counted per thread so that
// allocation stays as fast as malloc itself on every core.
#include <stdlib.h>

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
// framework's (as every caller obtains it from ObjectCreateQuick) and only its
// record is read.
bool UsableHeap(hOBJECT heap) {
  if (heap == nullptr) return false;
  const ObjectInfo* info = RecordFromHandle(heap)->info;
  return info->kind == Kind::Heap && info->state.load(std::memory_order_acquire) ==
                                         static_cast<uint32_t>(State::Open);
}

HVResult HeapAllocMem(hOBJECT heap, void** out, uint32_t size) {
  HVResult result = EnterOp(HVOp::HeapAllocMem);
  if (out == nullptr) return HV_E_INVALID_ARGUMENT;
  *out = nullptr;
  if (result < 0) return result;
  if (!UsableHeap(heap)) return HV_E_INVALID_HANDLE;
  if (HeapAllocFault()) return HV_E_OUT_OF_MEMORY;
  void* block = malloc(size != 0 ? size : 1);
  if (block == nullptr) return HV_E_OUT_OF_MEMORY;
  CountLiveBlocks(1);
  *out = block;
  return 0;
}

HVResult HeapReallocMem(hOBJECT heap, void** out, void* block, uint32_t size) {
  HVResult result = EnterOp(HVOp::HeapReallocMem);
  if (out == nullptr) return HV_E_INVALID_ARGUMENT;
  *out = nullptr;
  if (result < 0) return result;
  if (!UsableHeap(heap)) return HV_E_INVALID_HANDLE;
  if (HeapAllocFault()) return HV_E_OUT_OF_MEMORY;
  // On failure the old block stays allocated and owned by the caller.
  void* moved = realloc(block, size != 0 ? size : 1);
  if (moved == nullptr) return HV_E_OUT_OF_MEMORY;
  if (block == nullptr) CountLiveBlocks(1);
  *out = moved;
  return 0;
}

HVResult HeapFreeMem(hOBJECT heap, void* block) {
  HVResult result = EnterOp(HVOp::HeapFreeMem);
  if (result < 0) return result;
  if (!UsableHeap(heap)) return HV_E_INVALID_HANDLE;
  if (block == nullptr) return 0;
  free(block);
  CountLiveBlocks(-1);
  return 0;
}

const HVHeapIface kHeapIface = {HeapAllocMem, HeapReallocMem, HeapFreeMem};

}  // namespace

Created CreateHeapObject() { return Created{std::make_shared<HeapObject>(), &kHeapIface}; }

}  // namespace hvsim

HV_API long HVControlHeapLiveBlocks() { return hvsim::LiveBlocks(); }
HV_API long HVControlHeapObjectsOpen() { return hvsim::g_heapObjectsOpen.load(); }
HV_API void HVControlHeapFailAlloc(int skip, int times) { hvsim::SetHeapAllocFault(skip, times); }
