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
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ClamPeers.h"
#include "bench/ComponentRig.h"
#include "bench/PairedTimer.h"
#include "bench/PhysicalBaseline.h"
#include "bench/ScanTree.h"
#include "bench/WholeScan.h"

namespace {

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

struct Setup {
  BenchDir dir{"clamav"};
  ScanTree tree;
  ComponentRig rig;
  std::string databaseFolder;
  std::string database;
  ClamDaemon daemon;
  int threads = std::min(8, BenchCores());
  std::string error;
  bool ok = false;
  int runs = 0;

  Setup() {
    if (!MakeScanTree(dir.Path(), BenchQuick() ? 500 : 5000, tree, error)) return;
    WarmScanTree(tree);
    databaseFolder = dir.File("db");
    std::error_code ec;
    std::filesystem::create_directories(databaseFolder, ec);
    database = WriteClamDatabase(databaseFolder);
    if (database.empty()) {
      error = "cannot write the signature database";
      return;
    }
    if (!rig.Load()) {
      error = rig.Error();
      return;
    }
    if (!daemon.Start(dir.Path(), databaseFolder, threads)) {
      error = daemon.Error();
      return;
    }
    ok = true;
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

std::vector<uint8_t> ClamSettings(const Setup& setup, int threads) {
  ScanSettings settings;
  settings.engine = SCAN_ENGINE_CLAMAV;
  settings.databases = {setup.database};
  settings.threads = static_cast<uint32_t>(threads);
  return ScanSettingsFor(setup.tree.root, settings);
}

ScanExpectation Expected(const Setup& setup) {
  ScanExpectation expected;
  expected.files = setup.tree.files;
  expected.infected = setup.tree.infected;  // the bytes libclamav reads are its own count
  return expected;
}

std::string ComponentClamScan(Setup& setup, int threads) {
  std::string report = setup.dir.File(("report-" + std::to_string(++setup.runs) + ".jrn").c_str());
  return ComponentScan(setup.rig, ClamSettings(setup, threads), report, Expected(setup));
}

std::string Peer(Setup& setup, const std::vector<std::string>& argv) {
  ProgramRun run = RunProgram(argv, setup.dir.Path());
  if (!run.started) return "cannot run " + argv[0];
  if (run.foundLines != setup.tree.infected || run.status != 1)
    return argv[0] + " did not find exactly the test files (status " + std::to_string(run.status) +
           ", " + std::to_string(run.foundLines) + " found)";
  return std::string();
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
  RunRotated(state, setup.tree.files,
             {{"one", [&] { keep(ComponentClamScan(setup, 1)); }},
              {"clamscan",
               [&] {
                 keep(Peer(setup, {"clamscan", "--database=" + setup.database, "-r", "-i",
                                   "--no-summary", root}));
               }},
              {"multi", [&] { keep(ComponentClamScan(setup, setup.threads)); }},
              {"multi_null_receiver",
               [&] { keep(NullReceiverScan(ClamSettings(setup, setup.threads), Expected(setup))); }},
              {"clamdscan",
               [&] {
                 keep(Peer(setup, {"clamdscan", "--config-file=" + setup.daemon.ConfigFile(),
                                   "--multiscan", "-i", "--no-summary", root}));
               }}});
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
