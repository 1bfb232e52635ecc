// The libclamav back-end against ClamAV's own scanners, on a tree made at run
// time (ScanTree.h, 5,000 files; 500 in a quick run), warm, with one signature
// database of the benchmark's own (ClamPeers.h) for every side. Each round
// runs, in turn:
//  - the component's whole scan with the libclamav engine and one scan thread;
//  - clamscan -r on the same tree and database;
//  - the component's whole scan with N scan threads (N: the cores, at most 8);
//  - the same N-thread scan task with a receiver that does nothing (reference:
//    what of the N-thread time is the component's);
//  - clamdscan --multiscan against a clamd of the run's own with N threads.
// Every side must find every test file and no other: the component's final
// statistics count the tree's files and detections, clamscan and clamdscan
// print one FOUND line per test file and exit with status 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "bench/BenchMain.h"
#include "bench/ClamSides.h"
#include "bench/PairedTimer.h"
#include "bench/PhysicalBaseline.h"
#include "bench/ScanTree.h"
#include "bench/WholeScan.h"

namespace {

struct Setup {
  BenchDir dir{"clamav"};
  ScanTree tree;
  ClamSides sides;
  int threads = std::min(8, BenchCores());
  std::string error;
  bool ok = false;

  Setup() {
    if (!MakeScanTree(dir.Path(), BenchQuick() ? 500 : 5000, tree, error)) return;
    WarmScanTree(tree);
    if (!sides.Prepare(dir.Path(), threads)) {
      error = sides.Error();
      return;
    }
    ok = true;
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

ScanExpectation Expected(const Setup& setup) {
  ScanExpectation expected;
  expected.files = setup.tree.files;
  expected.infected = setup.tree.infected;  // the bytes libclamav reads are its own count
  return expected;
}

void ClamScans(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  double load = LoadAverage();
  std::string problem;
  auto keep = [&problem](std::string result) {
    if (problem.empty()) problem = std::move(result);
  };
  const std::string root = setup.tree.root;
  const ScanExpectation expected = Expected(setup);
  ClamSides& sides = setup.sides;
  RunRotated(state, setup.tree.files,
             {{"one", [&] { keep(sides.Component(root, 1, expected)); }},
              {"clamscan", [&] { keep(sides.Clamscan(root, setup.tree.infected)); }},
              {"multi", [&] { keep(sides.Component(root, setup.threads, expected)); }},
              {"multi_null_receiver", [&] { keep(sides.NullReceiver(root, setup.threads, expected)); }},
              {"clamdscan", [&] { keep(sides.Clamdscan(root, setup.tree.infected)); }}});
  state.counters["scan_threads"] = setup.threads;
  state.counters["files"] = static_cast<double>(setup.tree.files);
  state.counters["loadavg_before"] = load;
  if (!problem.empty()) state.SkipWithError(problem.c_str());
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("clamav/rotated_scans", ClamScans)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
