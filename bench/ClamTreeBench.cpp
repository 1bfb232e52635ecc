// The libclamav back-end on real trees: a copy of this machine's /usr/include
// and /usr/share (in a quick run /usr/include only; QV_BENCH_TREES names
// others), tens of thousands of files of every kind, compressed ones
// included, that libclamav parses as it parses the work users give it. Links
// are left out of the copy (both scanners leave them alone); two test files
// are put in it. All on the same warm copy and the benchmark's own database:
//  - against ClamAV's scanners, each round running in turn the component's
//    whole scan with one scan thread, clamscan -r, the component's whole scan
//    with N scan threads (N: the cores, at most 8) and clamdscan --multiscan
//    against a clamd of the run's own with N threads, its clean-file cache on,
//    as users run it;
//  - against the in-memory direct-libclamav floor (ClamFloor.h) at 1, 4, 8
//    scan threads and the cores (1 and the cores in a quick run): the
//    component's whole scan with N scan threads timed side by side with the
//    floor on N threads over the same files.
// Every side must find the two test files and no other.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ClamFloor.h"
#include "bench/ClamSides.h"
#include "bench/PairedTimer.h"
#include "bench/PhysicalBaseline.h"
#include "bench/RealTrees.h"
#include "bench/WholeScan.h"
#include "scanner/engines/Signatures.h"

namespace fs = std::filesystem;

namespace {

const long kTestFiles = 2;

struct Setup {
  BenchDir dir{"clamav-trees"};
  std::string root;
  std::vector<std::string> files;  // every regular file, in walk order
  ClamSides sides;
  ClamFloor floor;
  int threads = std::min(8, BenchCores());
  std::string error;
  bool ok = false;

  Setup() {
    root = dir.File("trees");
    std::error_code ec;
    // QV_BENCH_TREES (folders separated by ':') names other trees.
    std::vector<std::string> sources = {"/usr/include"};
    if (!BenchQuick()) sources.push_back("/usr/share");
    if (!CopyRealTrees(root, sources, error)) return;
    for (long i = 0; i < kTestFiles; ++i) {
      std::ofstream(root + "/test-file-" + std::to_string(i) + ".com", std::ios::binary) << TestVirusString();
    }
    // Links, devices and pipes are left out; every regular file is listed
    // and read once, so that the tree is warm.
    std::vector<fs::path> others;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      if (fs::is_regular_file(status)) {
        files.push_back(it->path().string());
        std::ifstream in(it->path(), std::ios::binary);
        char block[65536];
        while (in.read(block, sizeof block) || in.gcount() > 0) {
        }
      } else if (!fs::is_directory(status)) {
        others.push_back(it->path());
      }
    }
    for (const fs::path& other : others) fs::remove(other, ec);
    // The copy's writes reach the disk now, not while the first row is timed.
    sync();
    if (!sides.Prepare(dir.Path(), threads)) {
      error = sides.Error();
      return;
    }
    if (!floor.Load(sides.Database(), dir.File("floor-tmp"), error)) return;
    ok = true;
  }

  ScanExpectation Expected() const {
    ScanExpectation expected;
    expected.files = static_cast<long>(files.size());
    expected.infected = kTestFiles;
    return expected;
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

void TreeScans(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  std::string problem;
  auto keep = [&problem](std::string result) {
    if (problem.empty()) problem = std::move(result);
  };
  ClamSides& sides = setup.sides;
  const ScanExpectation expected = setup.Expected();
  RunRotated(state, expected.files,
             {{"one", [&] { keep(sides.Component(setup.root, 1, expected)); }},
              {"clamscan", [&] { keep(sides.Clamscan(setup.root, kTestFiles)); }},
              {"multi", [&] { keep(sides.Component(setup.root, setup.threads, expected)); }},
              {"clamdscan", [&] { keep(sides.Clamdscan(setup.root, kTestFiles)); }}});
  state.counters["scan_threads"] = setup.threads;
  state.counters["files"] = static_cast<double>(expected.files);
  if (!problem.empty()) state.SkipWithError(problem.c_str());
}

// The component's scan on N scan threads beside the floor on N threads.
void FloorScans(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  const double load = LoadAverage();
  std::string problem;
  const ScanExpectation expected = setup.Expected();
  RunPaired(
      state, expected.files,
      [&] {
        std::string result = setup.sides.Component(setup.root, threads, expected);
        if (problem.empty()) problem = result;
      },
      [&] {
        const long found = setup.floor.Scan(setup.files, threads);
        if (found != kTestFiles && problem.empty())
          problem = "the floor did not find exactly the test files (" + std::to_string(found) + ")";
      });
  state.counters["scan_threads"] = threads;
  state.counters["files"] = static_cast<double>(expected.files);
  state.counters["loadavg_before"] = load;
  if (!problem.empty()) state.SkipWithError(problem.c_str());
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("clamav_trees/rotated_scans", TreeScans)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // Each order once (ours first, then the floor first) in a full run.
  const int cores = BenchCores();
  std::vector<int> counts = BenchQuick() ? std::vector<int>{1, cores} : std::vector<int>{1, 4, 8, cores};
  counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int n) { return n > cores; }), counts.end());
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (int n : counts) {
    const std::string name = "clamav_trees/paired_threads_" + std::to_string(n) + "_and_direct_floor";
    benchmark::RegisterBenchmark(name.c_str(), FloorScans)
        ->Arg(n)
        ->Iterations(BenchQuick() ? 1 : 2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}
