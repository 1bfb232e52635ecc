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
// And the scan task with N scan threads (1, 2, 4, 8, the cores) and a
// do-nothing receiver, timed beside N threads that open, read and close the
// same files from a list, with the context switches of the process per file.
#include <benchmark/benchmark.h>

#include <ctype.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ComponentRig.h"
#include "bench/PairedTimer.h"
#include "bench/PhysicalBaseline.h"
#include "bench/ScanTree.h"
#include "bench/WholeScan.h"
#include "hostsim/hv_remote/HVControl.h"
#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"
#include "scanner/engines/Signatures.h"
#include "platform/Win32.h"

namespace {

const char kTraceKey[] = "Software\\QuenvarLab\\Components\\101";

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

std::string NextReport(Setup& setup) {
  return setup.dir.File(("report-" + std::to_string(++setup.runs) + ".jrn").c_str());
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
  std::vector<uint8_t> settings = ScanSettingsFor(setup.tree.root);
  ScanExpectation expected;
  expected.files = setup.tree.files;
  expected.bytes = setup.tree.bytes;
  expected.infected = setup.tree.infected;
  std::string problem;
  auto keep = [&problem](std::string result) {
    if (problem.empty()) problem = std::move(result);
  };
  RunRotated(state, setup.tree.files,
             {{"component",
               [&] { keep(ComponentScan(setup.rig, settings, NextReport(setup), expected)); }},
              {"null_receiver", [&] { keep(NullReceiverScan(settings, expected)); }},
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
    ScanExpectation expected;
    expected.files = tree.leafFiles;
    expected.infected = tree.leafInfected;
    std::string result =
        ComponentScan(setup.rig, ScanSettingsFor(tree.leafRoot), NextReport(setup), expected);
    HVControlRegistrySetDWord(kTraceKey, "TraceLevel", 0);
    HVControlRegistryDelete(kTraceKey, "TraceFile");
    if (!result.empty()) problem = result;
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

// Voluntary and involuntary context switches of the whole process so far.
long ContextSwitches() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// N threads opening, reading to the end (64 KiB blocks) and closing every file
// of `files`, each taking the next one from a shared index. Returns the bytes read.
unsigned long long ParallelReadFloor(const std::vector<std::string>& files, size_t threads) {
  std::atomic<size_t> next{0};
  std::atomic<unsigned long long> total{0};
  auto reader = [&] {
    std::vector<char> block(64 * 1024);
    unsigned long long bytes = 0;
    for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      const int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t got; (got = read(fd, block.data(), block.size())) > 0;) bytes += static_cast<unsigned long long>(got);
      close(fd);
    }
    total += bytes;
  };
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(reader);
  reader();
  for (std::thread& thread : pool) thread.join();
  return total.load();
}

void ThreadedScan(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  static std::vector<std::string> files;
  if (files.empty()) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(setup.tree.root, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
  }
  const size_t threads = static_cast<size_t>(state.range(0));
  ScanSettings base;
  base.threads = static_cast<uint32_t>(threads);
  const std::vector<uint8_t> settings = ScanSettingsFor(setup.tree.root, base);
  ScanExpectation expected;
  expected.files = setup.tree.files;
  expected.bytes = setup.tree.bytes;
  expected.infected = setup.tree.infected;
  std::string problem;
  long switches = 0, scans = 0;
  const double loadBefore = LoadAverage();
  RunPaired(
      state, setup.tree.files,
      [&] {
        const long before = ContextSwitches();
        std::string result = NullReceiverScan(settings, expected);
        switches += ContextSwitches() - before;
        ++scans;
        if (problem.empty()) problem = result;
      },
      [&] {
        if (ParallelReadFloor(files, threads) != setup.tree.bytes && problem.empty())
          problem = "the read floor did not read the whole tree";
      });
  state.counters["files"] = static_cast<double>(setup.tree.files);
  state.counters["scan_threads"] = static_cast<double>(threads);
  state.counters["loadavg_before"] = loadBefore;
  if (scans > 0 && setup.tree.files > 0)
    state.counters["switches_per_file"] =
        static_cast<double>(switches) / (static_cast<double>(scans) * static_cast<double>(setup.tree.files));
  if (files.size() != static_cast<size_t>(setup.tree.files)) problem = "the file list does not hold the tree";
  if (!problem.empty()) state.SkipWithError(problem.c_str());
}

}  // namespace

// The thread counts of the threaded rows: 1, 2, 4, 8 and the cores.
static std::vector<int> ScanThreadCounts() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int n : {1, 2, 4, 8, cores}) {
    if (n <= cores && std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
  }
  return counts;
}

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
  for (int n : ScanThreadCounts()) {
    const std::string name = "scan/paired_builtin_threads_" + std::to_string(n) + "_and_read_floor";
    benchmark::RegisterBenchmark(name.c_str(), ThreadedScan)
        ->Arg(n)
        ->Iterations(rounds)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}
