// Scaling: admitted scan events into N instances, each on its own scan task's
// framework thread, N = 1, 2, 4, ... up to the cores. The table compares what
// N threads gain over one (ours at N / ours at 1) with what the machine itself
// gives at the same counts: N threads decoding by hand and appending the
// record to a file each (raw at N / raw at 1). The load average before each
// run is kept: on a machine loaded past half its cores no verdict is drawn.
// Every instance's report must grow by one record per event.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ComponentRig.h"
#include "bench/EventBuffer.h"
#include "bench/PhysicalBaseline.h"
#include "hostsim/hv_remote/HVControl.h"

namespace {

// A file that is missing or cannot be read counts as 0 bytes, so a report not created yet gives a
// starting size of 0.
unsigned long long FileSize(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// One process-wide state for both benchmarks. instances, tasks and reports are filled together, so
// index i means the same instance in each; StartInstances fills them before the benchmark threads
// run, which then only read them. dir stands before rig, so rig is destroyed first and the folder
// object outlives it.
struct Setup {
  BenchDir dir{"scaling"};
  bool reportOpen = true;
  std::vector<std::string> reports;
  double loadBefore = 0;
  ComponentRig rig;
  std::vector<uint8_t> event = BuildInfectedEvent();
  std::vector<RGCTaskInstance*> instances;
  std::vector<hOBJECT> tasks;
  bool loaded = false;
  // Goes up with each StartInstances call that gets past loading and is part of the report's name,
  // so no two runs share a report file.
  int generation = 0;
};

Setup& Get() {
  static Setup setup;
  return setup;
}

void StartInstances(const benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.loaded) setup.loaded = setup.rig.Load();
  if (!setup.loaded) return;
  setup.loadBefore = LoadAverage();
  ++setup.generation;
  for (int i = 0; i < state.threads(); ++i) {
    InstanceOptions options;
    if (setup.reportOpen) {
      options.reportFile = setup.dir.File(
          ("report-" + std::to_string(setup.generation) + "-" + std::to_string(i) + ".jrn")
              .c_str());
    }
    hOBJECT task = nullptr;
    RGCTaskInstance* instance = setup.rig.StartInstance(options, &task);
    if (!instance) break;
    setup.instances.push_back(instance);
    setup.tasks.push_back(task);
    setup.reports.push_back(options.reportFile);
  }
}

void StartInstancesReportOpen(const benchmark::State& state) {
  Get().reportOpen = true;
  StartInstances(state);
}


void EndInstances(const benchmark::State&) {
  Setup& setup = Get();
  for (RGCTaskInstance* instance : setup.instances) setup.rig.EndInstance(instance);
  setup.instances.clear();
  setup.tasks.clear();
  setup.reports.clear();
}

struct Loop {
  benchmark::State* state;
  hOBJECT task;
  const std::vector<uint8_t>* event;
};

void PostLoop(void* context) {
  Loop& loop = *static_cast<Loop*>(context);
  const void* data = loop.event->data();
  uint32_t size = static_cast<uint32_t>(loop.event->size());
  // The library's timer starts when the range loop begins, here on the framework thread, so the
  // hand-over to that thread is not timed.
  for (auto _ : *loop.state) HVControlPostMessage(loop.task, kMsgScanEvent, data, size);
}

void OursScaling(benchmark::State& state) {
  Setup& setup = Get();
  size_t index = static_cast<size_t>(state.thread_index());
  // StartInstances stops at the first failed start, so the list can be shorter than the thread
  // count: with 4 threads and 2 instances, threads 2 and 3 stop here.
  if (index >= setup.tasks.size()) {
    state.SkipWithError("the instances could not be started");
    // After SkipWithError the loop has no iterations, but entering it still brings this thread to
    // the start and stop barriers the threads share.
    for (auto _ : state) {
    }
    return;
  }
  const std::string& report = setup.reports[index];
  unsigned long long before = report.empty() ? 0 : FileSize(report);
  Loop loop = {&state, setup.tasks[index], &setup.event};
  if (!setup.rig.RunOnFrameworkThread(setup.tasks[index], PostLoop, &loop)) {
    state.SkipWithError("the framework did not run the loop");
  }
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over the threads; kAvgThreads divides the sum again, so 4 threads each
  // giving 1.5 show 1.5, not 6.
  state.counters["loadavg_before"] = benchmark::Counter(setup.loadBefore, benchmark::Counter::kAvgThreads);
  if (!report.empty() && state.iterations() > 0) {
    unsigned long long grown = FileSize(report) - before;
    HandDecodedEvent event;
    HandDecode(setup.event.data(), setup.event.size(), event);
    uint8_t bytes[1024];
    // Every post carries the same event, so one encoded length stands for all records: at 200
    // bytes and 1000 iterations the file must have grown by exactly 200000.
    unsigned long long record = EncodeReportRecord(event, 1, bytes, sizeof bytes);
    if (grown != record * static_cast<unsigned long long>(state.iterations()))
      state.SkipWithError("a report did not grow by one record per event");
  }
}

void BaseAppendScaling(benchmark::State& state) {
  Setup& setup = Get();
  // Thread 0 writes the shared value before the loop and the threads read it after; the barrier at
  // the loop's start keeps the two apart.
  if (state.thread_index() == 0) setup.loadBefore = LoadAverage();
  RawAppendFile file;
  std::string name = "base-" + std::to_string(state.threads()) + "-" +
                     std::to_string(state.thread_index()) + ".jrn";
  if (!file.Open(setup.dir.File(name.c_str()), false)) state.SkipWithError("cannot open file");
  const uint8_t* data = setup.event.data();
  size_t size = setup.event.size();
  uint8_t record[1024];
  for (auto _ : state) {
    HandDecodedEvent event;
    HandDecode(data, size, event);
    file.Write(record, EncodeReportRecord(event, 1, record, sizeof record));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["loadavg_before"] = benchmark::Counter(setup.loadBefore, benchmark::Counter::kAvgThreads);
}

}  // namespace

void RegisterBenchmarks() {
  std::vector<int> counts;
  // The core count is added after the powers of two below it: 12 cores give 1, 2, 4, 8, 12, and 8
  // cores give 1, 2, 4, 8 with no repeat.
  for (int n = 1; n < BenchCores(); n *= 2) counts.push_back(n);
  counts.push_back(BenchCores());
  for (int n : counts) {
    benchmark::RegisterBenchmark("scaling/ours_events", OursScaling)
        ->Setup(StartInstancesReportOpen)
        ->Teardown(EndInstances)
        ->Threads(n)
        ->UseRealTime();
    benchmark::RegisterBenchmark("scaling/base_append", BaseAppendScaling)
        ->Threads(n)
        ->UseRealTime();
  }
}
