// The scan-event path against its honest floor, both sides timed block beside
// block on the scan task's own framework thread, where a post is delivered at
// once. The event is an infected object (code 104, three items, a 60-character
// path); trace off.
//  - report closed: the component's ReceiveMessage, against the floor: the
//    framework delivering the same buffer to a receiver of the floor's own on
//    the same task, which looks the instance up in the task's property and
//    decodes the buffer by hand with the decode rules' allocations from a
//    framework heap;
//  - report open at the default level: the same, and the floor encodes the
//    report record and appends it with one write;
//  - the component alone: ReceiveMessage called directly, against the lookup
//    and the hand decode with the same allocations, no framework delivery on
//    either side.
// Checks: the report grows by exactly the floor's record bytes per admitted
// event, the closed report not at all, and both sides make the same number of
// heap calls per event on the closed path. The same admitted event posted from
// another thread (one thread hand-off per event) is measured for reference.
#include <benchmark/benchmark.h>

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

// What the floor's receive procedure works with.
struct Floor {
  FloorHeap* heap = nullptr;
  uint32_t propId = 0;
  RawAppendFile* file = nullptr;  // null: report closed
  long lookups = 0;               // instances found
};
Floor g_floor;

int FloorReceive(hOBJECT, uint32_t, uint32_t msgId, hOBJECT sender, hOBJECT, hOBJECT,
                 void* buffer, uint32_t* length) {
  if (msgId != kMsgScanEvent) return 1;
  if (PropertyGetPtr(sender, g_floor.propId) == nullptr) return 1;
  ++g_floor.lookups;
  if (!buffer || !length) return 1;
  FloorEvent event;
  FloorDecode(*g_floor.heap, static_cast<const uint8_t*>(buffer), *length, event);
  if (g_floor.file) {
    int type = FloorAdmitted(event.code);
    if (type >= 0) {
      uint8_t record[1024];
      g_floor.file->Write(record, FloorEncodeRecord(event, uint32_t(type), record, sizeof record));
    }
  }
  FloorRelease(*g_floor.heap, event);
  return 1;
}

struct Setup {
  BenchDir dir{"event"};
  ComponentRig rig;
  std::vector<uint8_t> event = BuildInfectedEvent();
  hOBJECT admittedTask = nullptr;
  hOBJECT closedTask = nullptr;
  hOBJECT heapObject = nullptr;
  FloorHeap* heap = nullptr;
  std::string reportFile;
  std::string error;
  bool ok = false;

  Setup() {
    reportFile = dir.File("report.jrn");
    if (!rig.Load()) {
      error = rig.Error();
      return;
    }
    InstanceOptions admitted;
    admitted.reportFile = reportFile;
    if (!rig.StartInstance(admitted, &admittedTask) ||
        !rig.StartInstance(InstanceOptions(), &closedTask)) {
      error = rig.Error();
      return;
    }
    heapObject = MakeFrameworkHeap();
    if (!heapObject) {
      error = "cannot make the floor's framework heap";
      return;
    }
    heap = new FloorHeap(heapObject);
    g_floor.heap = heap;
    g_floor.propId = HVControlCustomPropId("OnDemandPropIdTaskObject");
    if (!AttachReceiver(admittedTask, kFloorClass, &FloorReceive) ||
        !AttachReceiver(closedTask, kFloorClass, &FloorReceive)) {
      error = "cannot attach the floor's receiver";
      return;
    }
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
  unsigned long heapCallsOurs = 0;
  long heapCallsFloor = 0;
};

// On the task's framework thread: a block of events posted to the component
// beside a block posted to the floor's receiver on the same task.
void PairedLoop(void* context) {
  Loop& loop = *static_cast<Loop*>(context);
  uint8_t* data = const_cast<uint8_t*>(loop.event->data());
  uint32_t size = static_cast<uint32_t>(loop.event->size());
  unsigned long oursCalls = 0;
  long floorCalls = 0;
  RunPaired(
      *loop.state, kBlock,
      [&] {
        unsigned long before = HVControlCallCount(HVOp::HeapAllocMem) +
                               HVControlCallCount(HVOp::HeapFreeMem);
        for (long i = 0; i < kBlock; ++i) HVControlPostMessage(loop.task, kMsgScanEvent, data, size);
        oursCalls += HVControlCallCount(HVOp::HeapAllocMem) + HVControlCallCount(HVOp::HeapFreeMem) -
                     before;
      },
      [&] {
        long before = g_floor.heap->Calls();
        for (long i = 0; i < kBlock; ++i) {
          uint32_t length = size;
          HVControlPostClass(loop.task, kFloorClass, kMsgScanEvent, nullptr, data, &length);
        }
        floorCalls += g_floor.heap->Calls() - before;
      });
  loop.heapCallsOurs = oursCalls;
  loop.heapCallsFloor = floorCalls;
}

// Runs the paired loop on the task's thread; false (and the state marked) when
// it could not run. The heap counts of the floor side are its own calls; the
// framework's count holds both sides' calls, so the floor's are taken off it.
bool RunOnTaskThread(benchmark::State& state, hOBJECT task, RawAppendFile* file) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return false;
  }
  g_floor.file = file;
  g_floor.lookups = 0;
  Loop loop = {&state, task, &setup.event};
  if (!setup.rig.RunOnFrameworkThread(task, PairedLoop, &loop)) {
    state.SkipWithError("the framework did not run the loop");
    return false;
  }
  double events = static_cast<double>(state.iterations()) * kBlock;
  if (events > 0) {
    state.counters["ours_heap_calls_per_event"] = static_cast<double>(loop.heapCallsOurs) / events;
    state.counters["base_heap_calls_per_event"] = static_cast<double>(loop.heapCallsFloor) / events;
    if (g_floor.lookups != static_cast<long>(events)) {
      state.SkipWithError("the floor did not find the instance for every event");
      return false;
    }
  }
  return true;
}

void PairedAdmitted(benchmark::State& state) {
  Setup& setup = Get();
  RawAppendFile file;
  if (!file.Open(setup.dir.File("floor.jrn"), false)) {
    state.SkipWithError("cannot open the floor's file");
    return;
  }
  unsigned long long before = FileSize(setup.reportFile);
  if (!RunOnTaskThread(state, setup.admittedTask, &file)) return;
  unsigned long long written = FileSize(setup.reportFile) - before;
  unsigned long long floorWritten = FileSize(setup.dir.File("floor.jrn"));
  double events = static_cast<double>(state.iterations()) * kBlock;
  if (events > 0) {
    state.counters["report_bytes_per_event"] = static_cast<double>(written) / events;
    state.counters["floor_bytes_per_event"] = static_cast<double>(floorWritten) / events;
    if (written != floorWritten)
      state.SkipWithError("report bytes differ from admitted events x the record's size");
  }
}

void PairedClosed(benchmark::State& state) {
  Setup& setup = Get();
  unsigned long long before = FileSize(setup.reportFile);
  if (!RunOnTaskThread(state, setup.closedTask, nullptr)) return;
  if (FileSize(setup.reportFile) != before) state.SkipWithError("the closed report was written");
  double ours = state.counters["ours_heap_calls_per_event"];
  double floor = state.counters["base_heap_calls_per_event"];
  if (ours < 1 || ours != floor)
    state.SkipWithError("the component's heap calls per event differ from the decode rules'");
}

// The component's receive procedure, read from its receiver on the task.
HVReceiveProc ComponentProcedure(hOBJECT task) {
  for (const auto& registration : HVControlRegistrations(task)) {
    uintptr_t value = 0;
    if (registration.second == HV_MSG_CLASS_TASK &&
        HVControlProperty(registration.first, HV_PROP_RECEIVE_PROC, &value) && value != 0)
      return reinterpret_cast<HVReceiveProc>(value);
  }
  return nullptr;
}

void PairedDirect(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  HVReceiveProc receive = ComponentProcedure(setup.closedTask);
  if (!receive) {
    state.SkipWithError("the component's receive procedure is not registered");
    return;
  }
  hOBJECT task = setup.closedTask;
  uint8_t* data = const_cast<uint8_t*>(setup.event.data());
  uint32_t size = static_cast<uint32_t>(setup.event.size());
  long found = 0;
  unsigned long oursCalls = 0;
  long floorCalls = 0;
  RunPaired(
      state, kBlock,
      [&] {
        unsigned long before = HVControlCallCount(HVOp::HeapAllocMem) +
                               HVControlCallCount(HVOp::HeapFreeMem);
        for (long i = 0; i < kBlock; ++i) {
          uint32_t length = size;
          receive(nullptr, HV_MSG_CLASS_TASK, kMsgScanEvent, task, nullptr, task, data, &length);
        }
        oursCalls += HVControlCallCount(HVOp::HeapAllocMem) + HVControlCallCount(HVOp::HeapFreeMem) -
                     before;
      },
      [&] {
        long before = setup.heap->Calls();
        for (long i = 0; i < kBlock; ++i) {
          if (PropertyGetPtr(task, g_floor.propId) == nullptr) continue;
          ++found;
          FloorEvent event;
          FloorDecode(*setup.heap, data, size, event);
          benchmark::DoNotOptimize(event.items);
          FloorRelease(*setup.heap, event);
        }
        floorCalls += setup.heap->Calls() - before;
      });
  double events = static_cast<double>(state.iterations()) * kBlock;
  if (found != static_cast<long>(events)) state.SkipWithError("the floor did not find the instance");
  if (events > 0 && (oursCalls == 0 || static_cast<long>(oursCalls) != floorCalls))
    state.SkipWithError("the component did not make the decode rules' heap calls");
}

void OursAdmittedCrossThread(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) state.SkipWithError(setup.error.c_str());
  const void* data = setup.event.data();
  uint32_t size = static_cast<uint32_t>(setup.event.size());
  unsigned long long before = FileSize(setup.reportFile);
  for (auto _ : state) HVControlPostMessage(setup.admittedTask, kMsgScanEvent, data, size);
  state.SetItemsProcessed(state.iterations());
  if (state.iterations() > 0 && FileSize(setup.reportFile) == before)
    state.SkipWithError("the admitted events wrote no record");
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("event_admitted/paired_component_and_floor", PairedAdmitted)
      ->UseRealTime();
  benchmark::RegisterBenchmark("event_admitted/ref_cross_thread_post", OursAdmittedCrossThread)
      ->UseRealTime();
  benchmark::RegisterBenchmark("event_closed/paired_component_and_floor", PairedClosed)
      ->UseRealTime();
  benchmark::RegisterBenchmark("event_direct/paired_receive_and_hand_decode", PairedDirect)
      ->UseRealTime();
}
