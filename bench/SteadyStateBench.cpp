// Steady state: 1,000,000 admitted events through one instance. Live
// framework-heap blocks and resident memory are read after a warm-up and again
// at the end; neither may grow.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/BenchMain.h"
#include "bench/ComponentRig.h"
#include "bench/EventBuffer.h"
#include "bench/PhysicalBaseline.h"
#include "bench/ProcessStats.h"
#include "hostsim/hv_remote/HVControl.h"

namespace {

constexpr long kWarmUpEvents = 20000;
constexpr long kEvents = 1000000;

struct Loop {
  hOBJECT task;
  const std::vector<uint8_t>* event;
  long count;
};

void PostLoop(void* context) {
  Loop& loop = *static_cast<Loop*>(context);
  const void* data = loop.event->data();
  uint32_t size = static_cast<uint32_t>(loop.event->size());
  for (long i = 0; i < loop.count; ++i) HVControlPostMessage(loop.task, kMsgScanEvent, data, size);
}

void OursSteadyState(benchmark::State& state) {
  BenchDir dir("steady");
  ComponentRig rig;
  std::vector<uint8_t> event = BuildInfectedEvent();
  hOBJECT task = nullptr;
  InstanceOptions options;
  options.reportFile = dir.File("report.jrn");
  if (!rig.Load() || !rig.StartInstance(options, &task)) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  Loop warmUp = {task, &event, kWarmUpEvents};
  rig.RunOnFrameworkThread(task, PostLoop, &warmUp);
  long blocksBefore = HVControlHeapLiveBlocks();
  long long residentBefore = ResidentBytes();
  for (auto _ : state) {
    Loop run = {task, &event, kEvents};
    rig.RunOnFrameworkThread(task, PostLoop, &run);
  }
  long blocksAfter = HVControlHeapLiveBlocks();
  long long residentAfter = ResidentBytes();
  state.counters["events"] = static_cast<double>(kEvents);
  state.counters["heap_blocks_before"] = static_cast<double>(blocksBefore);
  state.counters["heap_blocks_after"] = static_cast<double>(blocksAfter);
  state.counters["rss_before"] = static_cast<double>(residentBefore);
  state.counters["rss_after"] = static_cast<double>(residentAfter);
  state.SetItemsProcessed(state.iterations() * kEvents);
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("steady/ours_million_events", OursSteadyState)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseRealTime();
}
