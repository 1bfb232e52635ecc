// Ours and its baseline timed side by side in one loop. Each iteration runs a
// block of items of each, one block right after the other, alternating which
// goes first; the time of every block is added to its side. Whatever else the
// machine does at that moment weighs on both sides alike, which separate runs
// seconds apart cannot promise on a shared, noisy machine.
//
// Reports the mean time per item of each side ("ours_ns", "base_ns"; averaged
// over the threads of a many-thread run). The table takes their medians over
// the repetitions and the ratio of those.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// `between` runs after each pair of blocks, outside both sides' time.
template <typename Ours, typename Base, typename Between>
void RunPaired(benchmark::State& state, long itemsPerBlock, Ours ours, Base base, Between between) {
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTime{}, baseTime{};
  bool oursFirst = (state.thread_index() & 1) == 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    if (oursFirst) {
      ours();
    } else {
      base();
    }
    Clock::time_point t1 = Clock::now();
    if (oursFirst) {
      base();
    } else {
      ours();
    }
    Clock::time_point t2 = Clock::now();
    (oursFirst ? oursTime : baseTime) += t1 - t0;
    (oursFirst ? baseTime : oursTime) += t2 - t1;
    oursFirst = !oursFirst;
    between();
  }
  double items = static_cast<double>(state.iterations()) * static_cast<double>(itemsPerBlock);
  if (items > 0) {
    using benchmark::Counter;
    state.counters["ours_ns"] = Counter(
        std::chrono::duration<double, std::nano>(oursTime).count() / items, Counter::kAvgThreads);
    state.counters["base_ns"] = Counter(
        std::chrono::duration<double, std::nano>(baseTime).count() / items, Counter::kAvgThreads);
  }
  state.SetItemsProcessed(state.iterations() * 2 * itemsPerBlock);
}

template <typename Ours, typename Base>
void RunPaired(benchmark::State& state, long itemsPerBlock, Ours ours, Base base) {
  RunPaired(state, itemsPerBlock, ours, base, [] {});
}

// Three or more sides timed in turn in one loop: each iteration runs every
// side once, starting one further along than the iteration before, and adds
// each side's time to it. Reports the mean time per item of each side as
// "<name>_ns".
struct TimedSide {
  const char* name;
  std::function<void()> run;
};

inline void RunRotated(benchmark::State& state, long itemsPerRun, std::vector<TimedSide> sides) {
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> times(sides.size());
  size_t first = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < sides.size(); ++k) {
      size_t side = (first + k) % sides.size();
      Clock::time_point t0 = Clock::now();
      sides[side].run();
      times[side] += Clock::now() - t0;
    }
    first = (first + 1) % sides.size();
  }
  double items = static_cast<double>(state.iterations()) * static_cast<double>(itemsPerRun);
  if (items > 0) {
    for (size_t side = 0; side < sides.size(); ++side) {
      state.counters[std::string(sides[side].name) + "_ns"] = benchmark::Counter(
          std::chrono::duration<double, std::nano>(times[side]).count() / items);
    }
  }
  state.SetItemsProcessed(state.iterations() * itemsPerRun * static_cast<long>(sides.size()));
}
