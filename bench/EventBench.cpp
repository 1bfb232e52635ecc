// The scan-event path against its physical floor:
//  - report open at the default level, trace off: ReceiveMessage of an admitted
//    event (code 104, three items, a 60-character path) through the framework
//    stand-in, against decoding the same buffer by hand and one append write of
//    the same record bytes;
//  - report closed, trace off: the same event, not admitted, against a copy of
//    the event buffer.
// The component's messages are posted on the scan task's own framework thread,
// where the framework delivers them at once; the same post from another thread
// (one thread hand-off per message) is measured beside it for reference.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ComponentRig.h"
#include "bench/EventBuffer.h"
#include "bench/PhysicalBaseline.h"
#include "hostsim/hv_remote/HVControl.h"

namespace {

struct Setup {
  BenchDir dir{"event"};
  ComponentRig rig;
  std::vector<uint8_t> event = BuildInfectedEvent();
  hOBJECT admittedTask = nullptr;
  hOBJECT closedTask = nullptr;
  std::string reportFile;
  bool ok = false;

  Setup() {
    reportFile = dir.File("report.jrn");
    if (!rig.Load()) return;
    InstanceOptions admitted;
    admitted.reportFile = reportFile;
    if (!rig.StartInstance(admitted, &admittedTask)) return;
    if (!rig.StartInstance(InstanceOptions(), &closedTask)) return;
    ok = true;
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

unsigned long long FileSize(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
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
  for (auto _ : *loop.state) HVControlPostMessage(loop.task, kMsgScanEvent, data, size);
}

// Runs the timed loop on the task's framework thread.
void RunOnTaskThread(benchmark::State& state, hOBJECT task) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.rig.Error().c_str());
    for (auto _ : state) {
    }
    return;
  }
  Loop loop = {&state, task, &setup.event};
  if (!setup.rig.RunOnFrameworkThread(task, PostLoop, &loop)) {
    state.SkipWithError("the framework did not run the loop");
  }
}

void OursAdmitted(benchmark::State& state) {
  Setup& setup = Get();
  unsigned long long before = FileSize(setup.reportFile);
  RunOnTaskThread(state, setup.admittedTask);
  unsigned long long written = FileSize(setup.reportFile) - before;
  if (state.iterations() > 0) {
    state.counters["report_bytes_per_event"] =
        static_cast<double>(written) / static_cast<double>(state.iterations());
    if (written == 0) state.SkipWithError("the admitted event wrote no report record");
  }
  state.SetItemsProcessed(state.iterations());
}

void OursAdmittedCrossThread(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) state.SkipWithError(setup.rig.Error().c_str());
  const void* data = setup.event.data();
  uint32_t size = static_cast<uint32_t>(setup.event.size());
  for (auto _ : state) HVControlPostMessage(setup.admittedTask, kMsgScanEvent, data, size);
  state.SetItemsProcessed(state.iterations());
}

void BaseAdmitted(benchmark::State& state) {
  Setup& setup = Get();
  RawAppendFile file;
  if (!file.Open(setup.dir.File("base.jrn"), false)) state.SkipWithError("cannot open base file");
  const uint8_t* data = setup.event.data();
  size_t size = setup.event.size();
  uint8_t record[1024];
  for (auto _ : state) {
    HandDecodedEvent event;
    HandDecode(data, size, event);
    size_t bytes = EncodeReportRecord(event, 1, record, sizeof record);
    file.Write(record, bytes);
  }
  state.SetItemsProcessed(state.iterations());
}

void OursClosed(benchmark::State& state) {
  RunOnTaskThread(state, Get().closedTask);
  state.SetItemsProcessed(state.iterations());
}

void BaseClosed(benchmark::State& state) {
  Setup& setup = Get();
  const uint8_t* data = setup.event.data();
  size_t size = setup.event.size();
  for (auto _ : state) {
    void* copy = malloc(size);
    memcpy(copy, data, size);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
    free(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("event_admitted/ours_receive", OursAdmitted)->UseRealTime();
  benchmark::RegisterBenchmark("event_admitted/base_decode_append", BaseAdmitted)->UseRealTime();
  benchmark::RegisterBenchmark("event_admitted/ref_cross_thread_post", OursAdmittedCrossThread)
      ->UseRealTime();
  benchmark::RegisterBenchmark("event_closed/ours_receive", OursClosed)->UseRealTime();
  benchmark::RegisterBenchmark("event_closed/base_copy", BaseClosed)->UseRealTime();
}
