/*
 * Decides whether a framework call, an object creation or a heap allocation is to fail, from
 * faults set beforehand. The setters fill one shared table under its lock and raise an atomic
 * flag. A check reads that flag first and takes the lock only when it is raised. Fire then uses up
 * the fault's counts, and the check lowers the flag once nothing is left. Changes that touch the
 * heap's calls are also passed on to the heap, as one combined flag.
 */
#include "hostsim/hv_remote/Faults.h"

#include <atomic>
#include <map>
#include <mutex>

#include "hostsim/hv_remote/Counters.h"

namespace hvsim {
namespace {

constexpr int kOps = static_cast<int>(HVOp::Count);

// A fault: the next `skip` calls go ahead, then `times` calls fail
// (negative: every call from then on).
struct Fault {
  HVResult result = 0;
  int skip = 0;
  int times = 0;
};

struct FaultTable {
  std::mutex lock;
  std::atomic<bool> armed[kOps];
  Fault ops[kOps];
  std::atomic<bool> createArmed{false};
  std::map<uint32_t, Fault> creates;
  std::atomic<bool> heapArmed{false};
  Fault heap;
  bool heapLogged = false;  // the heap's calls are recorded: they take the checked path
  // A default-constructed std::atomic holds no defined value before C++20, so the flags are
  // cleared here.
  FaultTable() {
    for (auto& a : armed) a.store(false, std::memory_order_relaxed);
  }
};

FaultTable& Table() {
  // Never deleted, so calls made while static objects are being destroyed still find a valid
  // table.
  static FaultTable* table = new FaultTable;
  return *table;
}

bool IsHeapOp(int index) {
  return index == static_cast<int>(HVOp::HeapAllocMem) ||
         index == static_cast<int>(HVOp::HeapFreeMem) ||
         index == static_cast<int>(HVOp::HeapReallocMem);
}

// Under the table lock, after any change of the heap's faults.
void UpdateHeapArmed(FaultTable& t) {
  bool armed = t.heapArmed.load(std::memory_order_relaxed) || t.heapLogged;
  for (int i = 0; i < kOps; ++i) {
    if (IsHeapOp(i) && t.armed[i].load(std::memory_order_relaxed)) armed = true;
  }
  SetHeapFaultsArmed(armed);
}

// Decides one call under the table lock; true when it is to fail.
bool Fire(Fault& fault, bool& stillArmed) {
  // With skip 2 and times 1, calls one and two only lower skip, and the third fails and leaves the
  // fault disarmed.
  if (fault.skip > 0) {
    --fault.skip;
    stillArmed = true;
    return false;
  }
  // Reached when a call saw the flag raised, but another thread used up or cleared the fault
  // before this one got the lock.
  if (fault.times == 0) {
    stillArmed = false;
    return false;
  }
  // A negative count is never lowered, so such a fault stays armed until it is replaced or
  // cleared.
  if (fault.times > 0) --fault.times;
  stillArmed = fault.times != 0;
  return true;
}

// Zero would tell the caller to go ahead, so a result that is not negative becomes HV_E_FAIL.
HVResult FailureResult(HVResult result) { return result < 0 ? result : HV_E_FAIL; }

}  // namespace

HVResult EnterOp(HVOp op) {
  // Counted before the check, so a call that is made to fail counts too.
  CountCall(MyCounters(), op);
  return CheckFault(op);
}

HVResult CheckFault(HVOp op) {
  int index = static_cast<int>(op);
  if (index < 0 || index >= kOps) return 0;
  FaultTable& t = Table();
  if (!t.armed[index].load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> guard(t.lock);
  bool stillArmed = false;
  bool fail = Fire(t.ops[index], stillArmed);
  HVResult result = t.ops[index].result;
  if (!stillArmed) {
    t.armed[index].store(false, std::memory_order_release);
    if (IsHeapOp(index)) UpdateHeapArmed(t);
  }
  return fail ? FailureResult(result) : 0;
}

HVResult CreateFault(uint32_t iface) {
  FaultTable& t = Table();
  if (!t.createArmed.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.creates.find(iface);
  // The flag covers all interfaces together, so one without a fault can get this far.
  if (it == t.creates.end()) return 0;
  bool stillArmed = false;
  bool fail = Fire(it->second, stillArmed);
  // Copied out first, because the erase below destroys the fault.
  HVResult result = it->second.result;
  if (!stillArmed) t.creates.erase(it);
  if (t.creates.empty()) t.createArmed.store(false, std::memory_order_release);
  return fail ? FailureResult(result) : 0;
}

bool HeapAllocFault() {
  FaultTable& t = Table();
  if (!t.heapArmed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> guard(t.lock);
  bool stillArmed = false;
  bool fail = Fire(t.heap, stillArmed);
  if (!stillArmed) {
    // Lowered before UpdateHeapArmed, which reads this flag.
    t.heapArmed.store(false, std::memory_order_release);
    UpdateHeapArmed(t);
  }
  return fail;
}

void SetFault(HVOp op, HVResult result, int skip, int times) {
  int index = static_cast<int>(op);
  if (index < 0 || index >= kOps) return;
  FaultTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  // Replaces an earlier fault of the operation, counts included; a negative skip counts as 0.
  t.ops[index] = Fault{result, skip < 0 ? 0 : skip, times};
  t.armed[index].store(times != 0, std::memory_order_release);
  UpdateHeapArmed(t);
}

void SetCreateFault(uint32_t iface, HVResult result, int skip, int times) {
  FaultTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  if (times == 0) {
    t.creates.erase(iface);
  } else {
    t.creates[iface] = Fault{result, skip < 0 ? 0 : skip, times};
  }
  t.createArmed.store(!t.creates.empty(), std::memory_order_release);
}

void SetHeapAllocFault(int skip, int times) {
  FaultTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.heap = Fault{HV_E_OUT_OF_MEMORY, skip < 0 ? 0 : skip, times};
  t.heapArmed.store(times != 0, std::memory_order_release);
  UpdateHeapArmed(t);
}

void SetHeapCallsLogged(bool logged) {
  FaultTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.heapLogged = logged;
  UpdateHeapArmed(t);
}

void ClearFaults() {
  FaultTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (int i = 0; i < kOps; ++i) {
    t.ops[i] = Fault{};
    t.armed[i].store(false, std::memory_order_release);
  }
  t.creates.clear();
  t.createArmed.store(false, std::memory_order_release);
  t.heap = Fault{};
  t.heapArmed.store(false, std::memory_order_release);
  // heapLogged is not reset above, so the heap stays on its checked path while its calls are
  // recorded.
  UpdateHeapArmed(t);
}

}  // namespace hvsim
