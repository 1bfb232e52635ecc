// The libclamav back-end against clamscan and clamdscan on real trees: a copy
// of this machine's /usr/include and /usr/share (in a quick run /usr/include
// only; QV_BENCH_TREES names others), tens of thousands of files of every kind, compressed ones included,
// that libclamav parses as it parses the work users give it. Links are left
// out of the copy (both scanners leave them alone); two test files are put in
// it. Each round runs, in turn, on the same warm copy and the benchmark's own
// database:
//  - the component's whole scan with the libclamav engine and one scan thread;
//  - clamscan -r;
//  - the component's whole scan with N scan threads (N: the cores, at most 8);
//  - clamdscan --multiscan against a clamd of the run's own with N threads,
//    its clean-file cache on, as users run it.
// Every side must find the two test files and no other.
#include <benchmark/benchmark.h>

#include <stdlib.h>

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
#include "bench/WholeScan.h"
#include "scanner/engines/Signatures.h"

namespace fs = std::filesystem;

namespace {

const long kTestFiles = 2;

struct Setup {
  BenchDir dir{"clamav-trees"};
  std::string root;
  long files = 0;
  std::string databaseFolder;
  std::string database;
  ComponentRig rig;
  ClamDaemon daemon;
  int threads = std::min(8, BenchCores());
  std::string error;
  bool ok = false;
  int runs = 0;

  Setup() {
    root = dir.File("trees");
    std::error_code ec;
    fs::create_directories(root, ec);
    // QV_BENCH_TREES (folders separated by ':') names other trees.
    std::vector<std::string> sources = {"/usr/include"};
    if (!BenchQuick()) sources.push_back("/usr/share");
    if (const char* trees = getenv("QV_BENCH_TREES")) {
      sources.clear();
      std::string list = trees;
      for (size_t start = 0; start <= list.size();) {
        const size_t colon = std::min(list.find(':', start), list.size());
        if (colon > start) sources.push_back(list.substr(start, colon - start));
        start = colon + 1;
      }
    }
    for (const std::string& source : sources) {
      const std::string command = "cp -R --no-preserve=all '" + source + "' '" + root + "/' 2>/dev/null";
      if (system(command.c_str()) != 0 && !fs::exists(root + source.substr(source.rfind('/')))) {
        error = "cannot copy " + source;
        return;
      }
    }
    // Links, devices and pipes are left out; every regular file is counted
    // and read once, so that the tree is warm.
    std::vector<fs::path> others;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      if (fs::is_regular_file(status)) {
        ++files;
        std::ifstream in(it->path(), std::ios::binary);
        char block[65536];
        while (in.read(block, sizeof block) || in.gcount() > 0) {
        }
      } else if (!fs::is_directory(status)) {
        others.push_back(it->path());
      }
    }
    for (const fs::path& other : others) fs::remove(other, ec);
    for (long i = 0; i < kTestFiles; ++i) {
      std::ofstream(root + "/test-file-" + std::to_string(i) + ".com", std::ios::binary) << TestVirusString();
      ++files;
    }
    databaseFolder = dir.File("db");
    fs::create_directories(databaseFolder, ec);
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

std::string ComponentTreeScan(Setup& setup, int threads) {
  ScanSettings settings;
  settings.engine = SCAN_ENGINE_CLAMAV;
  settings.databases = {setup.database};
  settings.threads = static_cast<uint32_t>(threads);
  ScanExpectation expected;
  expected.files = setup.files;
  expected.infected = kTestFiles;
  const std::string report = setup.dir.File(("report-" + std::to_string(++setup.runs) + ".jrn").c_str());
  return ComponentScan(setup.rig, ScanSettingsFor(setup.root, settings), report, expected);
}

std::string Peer(Setup& setup, const std::vector<std::string>& argv) {
  ProgramRun run = RunProgram(argv, setup.dir.Path());
  if (!run.started) return "cannot run " + argv[0];
  if (run.foundLines != kTestFiles || run.status != 1)
    return argv[0] + " did not find exactly the test files (status " + std::to_string(run.status) +
           ", " + std::to_string(run.foundLines) + " found)";
  return std::string();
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
  RunRotated(state, setup.files,
             {{"one", [&] { keep(ComponentTreeScan(setup, 1)); }},
              {"clamscan",
               [&] {
                 keep(Peer(setup, {"clamscan", "--database=" + setup.database, "-r", "-i",
                                   "--no-summary", setup.root}));
               }},
              {"multi", [&] { keep(ComponentTreeScan(setup, setup.threads)); }},
              {"clamdscan",
               [&] {
                 keep(Peer(setup, {"clamdscan", "--config-file=" + setup.daemon.ConfigFile(),
                                   "--multiscan", "-i", "--no-summary", setup.root}));
               }}});
  state.counters["scan_threads"] = setup.threads;
  state.counters["files"] = static_cast<double>(setup.files);
  if (!problem.empty()) state.SkipWithError(problem.c_str());
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("clamav_trees/rotated_scans", TreeScans)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
