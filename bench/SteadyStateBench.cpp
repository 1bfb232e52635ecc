// Steady state: 1,000,000 admitted events through one instance (20,000 in a
// quick run). Live framework-heap blocks and resident memory are read after a
// warm-up and again at the end; neither may grow. The report must grow by one
// record per event.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ComponentRig.h"
#include "bench/EventBuffer.h"
#include "bench/PhysicalBaseline.h"
#include "bench/ProcessStats.h"
#include "hostsim/hv_remote/HVControl.h"

namespace {

// Posted ahead of the first readings, so that memory taken once on first use is not mistaken for
// growth.
constexpr long kWarmUpEvents = 20000;

struct Loop {
  hOBJECT task;
  const std::vector<uint8_t>* event;
  long count;
};

// Counts by itself instead of using the benchmark's state, so the warm-up and the timed run share
// the same code on the task's framework thread.
void PostLoop(void* context) {
  Loop& loop = *static_cast<Loop*>(context);
  const void* data = loop.event->data();
  uint32_t size = static_cast<uint32_t>(loop.event->size());
  for (long i = 0; i < loop.count; ++i) HVControlPostMessage(loop.task, kMsgScanEvent, data, size);
}

unsigned long long FileSize(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// One iteration is the whole batch of events. Heap blocks and resident memory are handed out as
// counters for comparison; the check made here is on the report's size.
void OursSteadyState(benchmark::State& state) {
  const long kEvents = BenchQuick() ? 20000 : 1000000;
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
  // The starting values must be read between the warm-up and the timed loop, or the warm-up's
  // records would count as growth.
  unsigned long long reportBefore = FileSize(options.reportFile);
  long blocksBefore = HVControlHeapLiveBlocks();
  long long residentBefore = ResidentBytes();
  for (auto _ : state) {
    Loop run = {task, &event, kEvents};
    rig.RunOnFrameworkThread(task, PostLoop, &run);
  }
  // Read straight after the loop, before the counters and the hand decoding below can take memory
  // of their own.
  long blocksAfter = HVControlHeapLiveBlocks();
  long long residentAfter = ResidentBytes();
  state.counters["events"] = static_cast<double>(kEvents);
  state.counters["heap_blocks_before"] = static_cast<double>(blocksBefore);
  state.counters["heap_blocks_after"] = static_cast<double>(blocksAfter);
  state.counters["rss_before"] = static_cast<double>(residentBefore);
  state.counters["rss_after"] = static_cast<double>(residentAfter);
  // Makes the reported rate one per event, not one per batch.
  state.SetItemsProcessed(state.iterations() * kEvents);
  HandDecodedEvent decoded;
  HandDecode(event.data(), event.size(), decoded);
  uint8_t bytes[1024];
  // Length of one record, encoded by hand from the same event. A full run must add exactly
  // 1,000,000 times this, so one lost or doubled record shows.
  unsigned long long record = EncodeReportRecord(decoded, 1, bytes, sizeof bytes);
  unsigned long long grown = FileSize(options.reportFile) - reportBefore;
  if (grown != record * static_cast<unsigned long long>(state.iterations() * kEvents))
    state.SkipWithError("the report did not grow by one record per event");
}

}  // namespace

void RegisterBenchmarks() {
  // The fixed single iteration keeps the library from choosing a count by elapsed time and
  // repeating the batch. The explicit repetition count takes precedence over the one on the
  // command line.
  benchmark::RegisterBenchmark("steady/ours_million_events", OursSteadyState)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseRealTime();
}
