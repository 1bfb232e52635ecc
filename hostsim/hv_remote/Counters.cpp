#include "hostsim/hv_remote/Counters.h"

#include <mutex>
#include <vector>

namespace hvsim {
namespace {

// Every thread's counters. A thread's counters are made on its first count
// and kept for the life of the process: nothing runs at thread exit (whose
// order against the thread's own storage differs between run-time libraries),
// so the sums stay right for threads that have ended. Never destroyed, so
// that code running during process exit still finds it.
struct CounterRegistry {
  std::mutex lock;
  std::vector<ThreadCounters*> threads;
  long baseline[kCountedOps] = {};
};

CounterRegistry& Registry() {
  static CounterRegistry* registry = new CounterRegistry;
  return *registry;
}

long SumCalls(CounterRegistry& r, int op) {
  long sum = 0;
  for (ThreadCounters* t : r.threads) sum += t->calls[op].load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

ThreadCounters* FirstCounters() {
  ThreadCounters* counters = new ThreadCounters;
  for (auto& c : counters->calls) c.store(0, std::memory_order_relaxed);
  counters->liveBlocks.store(0, std::memory_order_relaxed);
  counters->blocks = BlockCache{};
  {
    CounterRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.threads.push_back(counters);
  }
  t_counters = counters;
  return counters;
}

unsigned long CallCount(HVOp op) {
  int index = static_cast<int>(op);
  if (index < 0 || index >= kCountedOps) return 0;
  CounterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<unsigned long>(SumCalls(r, index) - r.baseline[index]);
}

long LiveBlocks() {
  CounterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  long sum = 0;
  for (ThreadCounters* t : r.threads) sum += t->liveBlocks.load(std::memory_order_relaxed);
  return sum;
}

// Counters belong to their threads, so a reset moves the zero instead of
// writing other threads' counters.
void ResetCallCounts() {
  CounterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (int i = 0; i < kCountedOps; ++i) r.baseline[i] = SumCalls(r, i);
}

}  // namespace hvsim
