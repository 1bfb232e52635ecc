// Whole scans of a tree made at run time (ScanTree.h), warm in the page cache,
// each round running every side once in turn:
//  - the component: the scan task started by the component through the host
//    stand-in, report open at the default level, the infected-object event
//    forwarded, trace off; the host receives the states, the statistics, the
//    forwarded events and the questions;
//  - the same scan task with a receiver that does nothing but notice the end;
//  - the read floor: a plain walk that opens, reads and closes every file.
// And the component's scan of one leaf folder at trace level 5 with a trace
// file, against the floor of its lines: as many lines of the same length, each
// written as two write-through writes under the same named mutex.
#include <benchmark/benchmark.h>

#include <ctype.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ComponentRig.h"
#include "bench/PairedTimer.h"
#include "bench/PhysicalBaseline.h"
#include "bench/ScanTree.h"
#include "hostsim/hv_remote/HVControl.h"
#include "hostsim/hv_remote/ScanMessages.h"
#include "hostsim/hv_remote/ScanSettings.h"
#include "hostsim/hv_remote/Signatures.h"
#include "platform/Win32.h"

namespace {

const char kTraceKey[] = "Software\\QuenvarLab\\Components\\101";
const unsigned long kStateDone = 2;
constexpr int kScanTimeoutSeconds = 600;

struct Setup {
  BenchDir dir{"scan"};
  ScanTree tree;
  ComponentRig rig;
  std::string testFile = TestVirusString();
  std::string error;
  bool ok = false;
  int runs = 0;

  Setup() {
    long files = BenchQuick() ? 1000 : 20000;
    if (!MakeScanTree(dir.Path(), files, tree, error)) return;
    WarmScanTree(tree);
    if (!rig.Load()) {
      error = rig.Error();
      return;
    }
    ok = true;
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

std::vector<uint8_t> ScanSettingsFor(const std::string& root) {
  ScanSettings settings;
  settings.roots = {root};
  return EncodeScanSettings(settings);
}

// What a whole scan must have found, from its final statistics.
bool CheckStatistics(const std::vector<uint8_t>& buffer, long files, unsigned long long bytes,
                     long infected, std::string& problem) {
  ScanStatistics stats;
  if (!DecodeScanStatistics(buffer.data(), buffer.size(), stats)) {
    problem = "no statistics";
    return false;
  }
  if (!(stats.flags & SCAN_STAT_FINAL) || long(stats.objects) != files || stats.bytes != bytes ||
      long(stats.infected) != infected || stats.errors != 0) {
    problem = "the scan's final statistics do not match the tree: " +
              std::to_string(stats.objects) + " objects, " + std::to_string(stats.bytes) +
              " bytes, " + std::to_string(stats.infected) + " infected";
    return false;
  }
  return true;
}

unsigned long long FileSize(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// One scan through the component. Empty on success, else what went wrong.
std::string ComponentScan(Setup& setup, const std::string& root, long files,
                          unsigned long long bytes, long infected) {
  InstanceOptions options;
  options.reportFile = setup.dir.File(("report-" + std::to_string(++setup.runs) + ".jrn").c_str());
  options.forwardList = {SCAN_EV_INFECTED};
  options.scanSettings = ScanSettingsFor(root);
  options.benchReceiver = false;
  BenchSink& sink = setup.rig.Sink();
  sink.ClearRun();
  long commandsBefore = sink.Commands();
  RGCTaskInstance* instance = setup.rig.StartInstance(options, nullptr);
  if (!instance) return setup.rig.Error();
  unsigned long state = sink.WaitForFinalState(kScanTimeoutSeconds);
  setup.rig.EndInstance(instance);
  if (state != kStateDone) return "the scan did not end in TS_DONE";
  std::string problem;
  if (!CheckStatistics(sink.LastStatistics(), files, bytes, infected, problem)) return problem;
  // Each detection is forwarded and asked about.
  if (sink.Commands() - commandsBefore < 2 * infected) return "the host missed a detection";
  unsigned long long report = FileSize(options.reportFile);
  std::filesystem::remove(options.reportFile);
  if (infected > 0 && report == 0) return "no detection reached the report";
  return std::string();
}

// The scan task with a receiver that only notices the end of the scan and
// keeps the last statistics, to check the work.
struct NullRun {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::vector<uint8_t> statistics;
};
NullRun* g_nullRun = nullptr;

int NullReceive(hOBJECT, uint32_t, uint32_t msgId, hOBJECT, hOBJECT, hOBJECT, void* buffer,
                uint32_t* length) {
  if (!buffer || !length || *length < 4) return 1;
  uint32_t first;
  memcpy(&first, buffer, 4);
  if (msgId == SCAN_MSG_STATISTICS) {
    std::lock_guard<std::mutex> hold(g_nullRun->lock);
    g_nullRun->statistics.assign(static_cast<uint8_t*>(buffer),
                                 static_cast<uint8_t*>(buffer) + *length);
  } else if (msgId == SCAN_MSG_EVENT &&
             (first == SCAN_EV_TASK_FINISHED || first == SCAN_EV_TASK_STOPPED)) {
    std::lock_guard<std::mutex> hold(g_nullRun->lock);
    g_nullRun->finished = true;
    g_nullRun->done.notify_all();
  }
  return 1;
}

std::string NullReceiverScan(const ScanTree& tree) {
  NullRun run;
  g_nullRun = &run;
  hOBJECT root = nullptr, task = nullptr, receiver = nullptr;
  std::vector<uint8_t> settings = ScanSettingsFor(tree.root);
  bool made = !HVFailed(HVGetRoot(&root)) &&
              !HVFailed(ObjectCreateQuick(root, &task, HV_IID_SCAN_TASK, HV_PID_SCAN_TASK, 0)) &&
              !HVFailed(ObjectCreate(root, &receiver, HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, 0)) &&
              !HVFailed(PropertySetDWord(receiver, HV_PROP_RECEIVE_PROC,
                                         reinterpret_cast<uintptr_t>(&NullReceive))) &&
              !HVFailed(ObjectCreateDone(receiver)) &&
              !HVFailed(RegisterMsgHandler(receiver, HV_MSG_CLASS_TASK, 1, task, HV_IID_SCAN_TASK,
                                           HV_PID_SCAN_TASK, 0, 0)) &&
              !HVFailed(ScanTaskIface(task)->TaskStart(task, settings.data(),
                                                       uint32_t(settings.size())));
  bool finished = false;
  if (made) {
    std::unique_lock<std::mutex> hold(run.lock);
    finished = run.done.wait_for(hold, std::chrono::seconds(kScanTimeoutSeconds),
                                 [&] { return run.finished; });
  }
  if (task) ObjectClose(task);
  if (receiver) ObjectClose(receiver);
  g_nullRun = nullptr;
  if (!made) return "cannot start the scan task";
  if (!finished) return "the scan did not end";
  std::string problem;
  if (!CheckStatistics(run.statistics, tree.files, tree.bytes, tree.infected, problem))
    return problem;
  return std::string();
}

std::string FloorScan(const Setup& setup) {
  ReadFloorResult result;
  ReadFloor(setup.tree.root.c_str(), setup.testFile.data(), setup.testFile.size(), result);
  if (result.files != setup.tree.files || result.bytes != setup.tree.bytes ||
      result.matches != setup.tree.infected)
    return "the read floor did not read the whole tree";
  return std::string();
}

void WholeScan(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  std::string problem;
  auto keep = [&problem](std::string result) {
    if (problem.empty()) problem = std::move(result);
  };
  RunRotated(state, setup.tree.files,
             {{"component",
               [&] {
                 keep(ComponentScan(setup, setup.tree.root, setup.tree.files, setup.tree.bytes,
                                    setup.tree.infected));
               }},
              {"null_receiver", [&] { keep(NullReceiverScan(setup.tree)); }},
              {"read_floor", [&] { keep(FloorScan(setup)); }}});
  state.counters["files"] = static_cast<double>(setup.tree.files);
  if (!problem.empty()) state.SkipWithError(problem.c_str());
}

// Lines in a trace file and their bytes, "\r\n" included.
bool CountLines(const std::string& path, long& lines, unsigned long long& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  lines = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  bytes = text.size();
  return true;
}

void TraceScan(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const std::string tracePath = setup.dir.File("scan-trace.log");
  const ScanTree& tree = setup.tree;
  std::string problem;
  long lines = 0;
  unsigned long long lineBytes = 0;
  auto ours = [&] {
    std::filesystem::remove(tracePath);
    HVControlRegistrySetDWord(kTraceKey, "TraceLevel", 5);
    HVControlRegistrySetString(kTraceKey, "TraceFile", tracePath.c_str());
    std::string result = ComponentScan(setup, tree.leafRoot, tree.leafFiles, 0, tree.leafInfected);
    HVControlRegistrySetDWord(kTraceKey, "TraceLevel", 0);
    HVControlRegistryDelete(kTraceKey, "TraceFile");
    // The byte count of a leaf is not known beforehand: only "bytes" differs.
    if (!result.empty() && result.find("final statistics") == std::string::npos) problem = result;
    if (!CountLines(tracePath, lines, lineBytes) || lines < 4 * tree.leafFiles)
      problem = "the trace file lacks lines: two per event expected";
  };
  // The floor needs the count of lines: one scan first tells it.
  ours();
  // A named mutex made as the trace session makes its own: the file's path in
  // capitals, every other character an underscore.
  const std::string floorPath = setup.dir.File("floor-trace.log");
  std::string name = floorPath;
  for (char& c : name) c = isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(toupper(c)) : '_';
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  RawAppendFile file;
  if (!mutex || !file.Open(floorPath, true)) {
    state.SkipWithError("cannot open the floor's file or mutex");
    return;
  }
  long floorLines = 0;
  auto floor = [&] {
    long count = lines;
    size_t length = count ? static_cast<size_t>(lineBytes / static_cast<unsigned long long>(count)) : 2;
    std::string body(length > 2 ? length - 2 : 0, 'x');
    for (long i = 0; i < count; ++i) {
      WaitForSingleObject(mutex, 1000);
      file.Write(body.data(), body.size());
      file.Write("\r\n", 2);
      ReleaseMutex(mutex);
    }
    floorLines += count;
  };
  RunPaired(state, 1, ours, floor);
  CloseHandle(mutex);
  state.counters["lines_per_scan"] = static_cast<double>(lines);
  state.counters["files"] = static_cast<double>(tree.leafFiles);
  if (!problem.empty()) state.SkipWithError(problem.c_str());
  if (floorLines == 0) state.SkipWithError("the floor wrote no line");
}

}  // namespace

void RegisterBenchmarks() {
  int rounds = BenchQuick() ? 1 : 3;
  benchmark::RegisterBenchmark("scan/rotated_component_null_receiver_read_floor", WholeScan)
      ->Iterations(rounds)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("scan/paired_trace5_and_line_floor", TraceScan)
      ->Iterations(rounds)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
