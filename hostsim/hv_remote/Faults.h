// Faults injected from tests: per operation, per created interface, and the
// heap's null blocks. Checking an operation that has no fault armed reads one
// flag and takes no lock.
#pragma once

#include <stdint.h>

#include "hostsim/hv_remote/HVControl.h"

namespace hvsim {

// Tells the heap whether any of its faults is armed (HeapObject.cpp).
void SetHeapFaultsArmed(bool armed);

// Counts the call and returns the injected result (negative) or 0 when the
// call is to go ahead.
HVResult EnterOp(HVOp op);
// The same without the counting, for callers that count themselves.
HVResult CheckFault(HVOp op);
// The injected result for creating an object of this interface, or 0.
HVResult CreateFault(uint32_t iface);
// True when this allocation is to give no block.
bool HeapAllocFault();

void SetFault(HVOp op, HVResult result, int skip, int times);
void SetCreateFault(uint32_t iface, HVResult result, int skip, int times);
void SetHeapAllocFault(int skip, int times);
void ClearFaults();
// While the heap's calls are recorded they take the checked path, as with a fault armed.
void SetHeapCallsLogged(bool logged);

}  // namespace hvsim
