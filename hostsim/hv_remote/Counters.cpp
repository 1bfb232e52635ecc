#include "hostsim/hv_remote/Counters.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace hvsim {
namespace {

constexpr int kOps = static_cast<int>(HVOp::Count);

// One thread's counters. Only the owning thread writes them, so an update is a
// plain load and store; other threads only read.
struct ThreadCounters {
  std::atomic<long> calls[kOps];
  std::atomic<long> liveBlocks;
  ThreadCounters() : liveBlocks(0) {
    for (auto& c : calls) c.store(0, std::memory_order_relaxed);
  }
};

// Every thread's counters, and the sums of threads that have ended. Never
// destroyed, so that threads ending during process exit still find it.
struct CounterRegistry {
  std::mutex lock;
  std::vector<ThreadCounters*> threads;
  long endedCalls[kOps] = {};
  long endedLiveBlocks = 0;
  long baseline[kOps] = {};
};

CounterRegistry& Registry() {
  static CounterRegistry* registry = new CounterRegistry;
  return *registry;
}

// Enters this thread's counters into the registry on first use and folds them
// into the ended sums when the thread ends.
class ThreadSlot {
 public:
  ThreadSlot() {
    CounterRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.threads.push_back(&m_counters);
  }
  ~ThreadSlot() {
    CounterRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (int i = 0; i < kOps; ++i) r.endedCalls[i] += m_counters.calls[i].load(std::memory_order_relaxed);
    r.endedLiveBlocks += m_counters.liveBlocks.load(std::memory_order_relaxed);
    for (size_t i = 0; i < r.threads.size(); ++i) {
      if (r.threads[i] == &m_counters) {
        r.threads[i] = r.threads.back();
        r.threads.pop_back();
        break;
      }
    }
  }
  ThreadCounters& Counters() { return m_counters; }

 private:
  ThreadCounters m_counters;
};

ThreadCounters& Mine() {
  thread_local ThreadSlot slot;
  return slot.Counters();
}

inline void Add(std::atomic<long>& counter, long delta) {
  counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

long SumCalls(CounterRegistry& r, int op) {
  long sum = r.endedCalls[op];
  for (ThreadCounters* t : r.threads) sum += t->calls[op].load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

void CountCall(HVOp op) {
  int index = static_cast<int>(op);
  if (index < 0 || index >= kOps) return;
  Add(Mine().calls[index], 1);
}

void CountLiveBlocks(long delta) { Add(Mine().liveBlocks, delta); }

unsigned long CallCount(HVOp op) {
  int index = static_cast<int>(op);
  if (index < 0 || index >= kOps) return 0;
  CounterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<unsigned long>(SumCalls(r, index) - r.baseline[index]);
}

long LiveBlocks() {
  CounterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  long sum = r.endedLiveBlocks;
  for (ThreadCounters* t : r.threads) sum += t->liveBlocks.load(std::memory_order_relaxed);
  return sum;
}

// Counters belong to their threads, so a reset moves the zero instead of
// writing other threads' counters.
void ResetCallCounts() {
  CounterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (int i = 0; i < kOps; ++i) r.baseline[i] = SumCalls(r, i);
}

}  // namespace hvsim
