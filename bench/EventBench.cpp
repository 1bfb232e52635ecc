// The scan-event path against its physical floor:
//  - report open at the default level, trace off: ReceiveMessage of an admitted
//    event (code 104, three items, a 60-character path) through the framework
//    stand-in, against decoding the same buffer by hand and one append write of
//    the same record bytes;
//  - report closed, trace off: the same event, not admitted, against a copy of
//    the event buffer.
// The component's messages are posted on the scan task's own framework thread,
// where the framework delivers them at once, in blocks timed beside blocks of
// the baseline's work; the same post from another thread (one thread hand-off
// per message) is measured for reference.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ComponentRig.h"
#include "bench/EventBuffer.h"
#include "bench/PairedTimer.h"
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

constexpr long kBlock = 64;  // events a block

struct Loop {
  benchmark::State* state;
  hOBJECT task;
  const std::vector<uint8_t>* event;
  RawAppendFile* baseFile;  // admitted: the baseline's append target; closed: none
};

// On the task's framework thread: a block of events posted to the component
// beside a block of the baseline's work on the same buffer.
void PairedLoop(void* context) {
  Loop& loop = *static_cast<Loop*>(context);
  const uint8_t* data = loop.event->data();
  uint32_t size = static_cast<uint32_t>(loop.event->size());
  auto ours = [&] {
    for (long i = 0; i < kBlock; ++i) HVControlPostMessage(loop.task, kMsgScanEvent, data, size);
  };
  if (loop.baseFile) {
    uint8_t record[1024];
    RunPaired(*loop.state, kBlock, ours, [&] {
      for (long i = 0; i < kBlock; ++i) {
        HandDecodedEvent event;
        HandDecode(data, size, event);
        loop.baseFile->Write(record, EncodeReportRecord(event, 1, record, sizeof record));
      }
    });
  } else {
    RunPaired(*loop.state, kBlock, ours, [&] {
      for (long i = 0; i < kBlock; ++i) {
        void* copy = malloc(size);
        memcpy(copy, data, size);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
        free(copy);
      }
    });
  }
}

bool RunOnTaskThread(benchmark::State& state, hOBJECT task, RawAppendFile* baseFile) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.rig.Error().c_str());
    return false;
  }
  Loop loop = {&state, task, &setup.event, baseFile};
  if (!setup.rig.RunOnFrameworkThread(task, PairedLoop, &loop)) {
    state.SkipWithError("the framework did not run the loop");
    return false;
  }
  return true;
}

void PairedAdmitted(benchmark::State& state) {
  Setup& setup = Get();
  RawAppendFile file;
  if (!file.Open(setup.dir.File("base.jrn"), false)) {
    state.SkipWithError("cannot open the baseline file");
    return;
  }
  unsigned long long before = FileSize(setup.reportFile);
  if (!RunOnTaskThread(state, setup.admittedTask, &file)) return;
  unsigned long long written = FileSize(setup.reportFile) - before;
  double events = static_cast<double>(state.iterations()) * kBlock;
  if (events > 0) {
    state.counters["report_bytes_per_event"] = static_cast<double>(written) / events;
    if (written == 0) state.SkipWithError("the admitted event wrote no report record");
  }
}

void PairedClosed(benchmark::State& state) {
  Setup& setup = Get();
  unsigned long long before = FileSize(setup.reportFile);
  RunOnTaskThread(state, setup.closedTask, nullptr);
  if (FileSize(setup.reportFile) != before) state.SkipWithError("the closed report was written");
}

void OursAdmittedCrossThread(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) state.SkipWithError(setup.rig.Error().c_str());
  const void* data = setup.event.data();
  uint32_t size = static_cast<uint32_t>(setup.event.size());
  for (auto _ : state) HVControlPostMessage(setup.admittedTask, kMsgScanEvent, data, size);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("event_admitted/paired_receive_and_hand_decode_append",
                               PairedAdmitted)
      ->UseRealTime();
  benchmark::RegisterBenchmark("event_admitted/ref_cross_thread_post", OursAdmittedCrossThread)
      ->UseRealTime();
  benchmark::RegisterBenchmark("event_closed/paired_receive_and_copy", PairedClosed)
      ->UseRealTime();
}
