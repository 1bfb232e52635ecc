// Call counters of the framework operations and the heap's live-block count.
// Each thread adds to counters of its own, so that counting costs no shared
// write; a read sums every thread's counters.
#pragma once

#include "hostsim/hv_remote/HVControl.h"

namespace hvsim {

void CountCall(HVOp op);
void CountLiveBlocks(long delta);

unsigned long CallCount(HVOp op);  // since the last ResetCallCounts
long LiveBlocks();
void ResetCallCounts();

}  // namespace hvsim
