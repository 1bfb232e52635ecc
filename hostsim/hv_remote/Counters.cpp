#include "hostsim/hv_remote/Counters.h"

#include <mutex>
#include <vector>

namespace hvsim {
namespace {

// Every thread's counters, and the sums of threads that have ended. Never
// destroyed, so that threads ending during process exit still find it.
struct CounterRegistry {
  std::mutex lock;
  std::vector<ThreadCounters*> threads;
  long endedCalls[kCountedOps] = {};
  long endedLiveBlocks = 0;
  long baseline[kCountedOps] = {};
  // Where threads count once their own counters are gone (code that runs in
  // thread-exit destructors after this thread's slot was folded in).
  ThreadCounters lateCounters;
};

CounterRegistry& Registry() {
  static CounterRegistry* registry = [] {
    CounterRegistry* r = new CounterRegistry;
    for (auto& c : r->lateCounters.calls) c.store(0);
    r->lateCounters.liveBlocks.store(0);
    r->lateCounters.shared = true;
    r->lateCounters.blocks = BlockCache{};
    r->threads.push_back(&r->lateCounters);
    return r;
  }();
  return *registry;
}

// Enters this thread's counters into the registry on first use and folds them
// into the ended sums when the thread ends.
class ThreadSlot {
 public:
  ThreadSlot();
  ~ThreadSlot();
  ThreadCounters* Counters() { return &m_counters; }

 private:
  ThreadCounters m_counters;
};

thread_local bool t_ended = false;

ThreadSlot::ThreadSlot() {
  for (auto& c : m_counters.calls) c.store(0, std::memory_order_relaxed);
  m_counters.liveBlocks.store(0, std::memory_order_relaxed);
  m_counters.shared = false;
  m_counters.blocks = BlockCache{};
  CounterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.threads.push_back(&m_counters);
}

ThreadSlot::~ThreadSlot() {
  ReleaseThreadBlocks(&m_counters);
  CounterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (int i = 0; i < kCountedOps; ++i)
    r.endedCalls[i] += m_counters.calls[i].load(std::memory_order_relaxed);
  r.endedLiveBlocks += m_counters.liveBlocks.load(std::memory_order_relaxed);
  for (size_t i = 0; i < r.threads.size(); ++i) {
    if (r.threads[i] == &m_counters) {
      r.threads[i] = r.threads.back();
      r.threads.pop_back();
      break;
    }
  }
  t_counters = nullptr;
  t_ended = true;
}


long SumCalls(CounterRegistry& r, int op) {
  long sum = r.endedCalls[op];
  for (ThreadCounters* t : r.threads) sum += t->calls[op].load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

ThreadCounters* FirstCounters() {
  if (t_ended) return &Registry().lateCounters;
  thread_local ThreadSlot slot;
  t_counters = slot.Counters();
  return t_counters;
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
  long sum = r.endedLiveBlocks;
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
