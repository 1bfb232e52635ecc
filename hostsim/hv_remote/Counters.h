// Call counters of the framework operations and the heap's live-block count.
// Each thread adds to counters of its own, so that counting costs no shared
// write; a read sums every thread's counters.
#pragma once

#include <atomic>

#include "hostsim/hv_remote/HVControl.h"
#include "hostsim/hv_remote/HeapBlocks.h"

namespace hvsim {

constexpr int kCountedOps = static_cast<int>(HVOp::Count);

// One thread's counters. Only the owning thread writes them, so an update is a
// plain load and store; other threads only read.
struct ThreadCounters {
  std::atomic<long> calls[kCountedOps];
  std::atomic<long> liveBlocks;
  BlockCache blocks;  // the heap's free blocks cached by this thread
};

// The calling thread's counters, null before its first count. A trivial
// thread-local, so that reading it costs one lookup and no initialisation check.
inline thread_local ThreadCounters* t_counters = nullptr;
// Makes the calling thread's counters.
ThreadCounters* FirstCounters();

// The calling thread's counters (callers on a hot path fetch them once per
// operation).
inline ThreadCounters* MyCounters() {
  ThreadCounters* counters = t_counters;
  return counters != nullptr ? counters : FirstCounters();
}

inline void Bump(std::atomic<long>& counter, long delta) {
  counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}
inline void CountCall(ThreadCounters* counters, HVOp op) {
  Bump(counters->calls[static_cast<int>(op)], 1);
}
inline void CountLiveBlocks(ThreadCounters* counters, long delta) { Bump(counters->liveBlocks, delta); }

unsigned long CallCount(HVOp op);  // since the last ResetCallCounts
long LiveBlocks();
void ResetCallCounts();

}  // namespace hvsim
