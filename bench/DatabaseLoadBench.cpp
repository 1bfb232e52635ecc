// Loading a large signature database: qvondem-host against clamscan, each run
// as a program on an empty file, side by side in one loop (whole process
// time: the load is nearly all of it). The database is generated: 300,000
// MD5 hash signatures and 30,000 body signatures (a tenth of that in a quick
// run). Both must load every signature and find the file clean.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/BenchMain.h"
#include "bench/ClamPeers.h"
#include "bench/PhysicalBaseline.h"

namespace {

// Constructed by the first call to Get, this writes the input both programs read; a failure is
// kept in error, and ok stays false so that LoadSideBySide skips.
struct Setup {
  BenchDir dir{"dbload"};
  std::string database;
  std::string empty;
  long signatures = 0;
  std::string error;
  bool ok = false;

  Setup() {
    const long hashes = BenchQuick() ? 30000 : 300000;
    const long bodies = BenchQuick() ? 3000 : 30000;
    database = dir.File("db");
    std::error_code ec;
    std::filesystem::create_directories(database, ec);
    // The fixed seed gives the same digits on every run. The bodies continue the sequence after
    // the hashes, so changing the hash count changes them too.
    std::mt19937_64 random(21);
    const char* hex = "0123456789abcdef";
    {
      std::ofstream out(database + "/generated.hdb", std::ios::trunc);
      for (long i = 0; i < hashes; ++i) {
        std::string md5;
        for (int d = 0; d < 32; ++d) md5 += hex[random() & 15];
        // Each line is hash, file size, name. Sizes cycle from 1000 to 5999 (i = 5000 gives 1000
        // again), so none fits the empty file's 0 bytes.
        out << md5 << ":" << (1000 + i % 5000) << ":QV.Bench.Hash-" << i << "\n";
      }
      if (!out) error = "cannot write the hash signatures";
    }
    {
      std::ofstream out(database + "/generated.ndb", std::ios::trunc);
      for (long i = 0; i < bodies; ++i) {
        std::string body;
        // 48 hex digits make a 24-byte pattern; target 0 and offset * let it apply to any file
        // type at any position.
        for (int d = 0; d < 48; ++d) body += hex[random() & 15];
        out << "QV.Bench.Body-" << i << ":0:*:" << body << "\n";
      }
      if (!out) error = "cannot write the body signatures";
    }
    empty = dir.File("empty.txt");
    std::ofstream(empty, std::ios::trunc).close();
    signatures = hashes + bodies;
    ok = error.empty();
  }
};

Setup& Get() {
  // Built once, before the timed loop starts, so generating the database is not measured.
  static Setup setup;
  return setup;
}

// Empty when the program loaded every signature and found nothing.
std::string Check(const ProgramRun& run, const std::string& name, const std::string& wanted) {
  if (!run.started) return "cannot run " + name;
  // clamscan exits with 1 when it finds a virus, so a detection ends here as well as a failure.
  if (run.status != 0) return name + " ended with status " + std::to_string(run.status);
  if (run.output.find(wanted) == std::string::npos) return name + " did not print " + wanted;
  return std::string();
}

void LoadSideBySide(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTime{}, theirsTime{};
  std::string problem;
  // A full run expects "330000 signatures", a quick one "33000 signatures".
  const std::string signatures = std::to_string(setup.signatures) + " signatures";
  auto ours = [&] {
    ProgramRun run = RunProgram({QV_BENCH_TOOL_PATH, "scan", "--database", setup.database, setup.empty},
                                setup.dir.Path());
    std::string p = Check(run, "qvondem-host", signatures);
    // Only the first problem is kept; later runs do not overwrite it.
    if (problem.empty()) problem = p;
  };
  auto theirs = [&] {
    ProgramRun run = RunProgram({"clamscan", "--database=" + setup.database, setup.empty},
                                setup.dir.Path());
    std::string p = Check(run, "clamscan", "Known viruses: " + std::to_string(setup.signatures));
    if (problem.empty()) problem = p;
  };
  // The order flips each iteration, so neither side always gains from files the other has just
  // brought into the cache. Four iterations put each side first twice.
  bool oursFirst = true;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (oursFirst) ours(); else theirs();
    // One reading ends the first run and starts the second.
    const Clock::time_point t1 = Clock::now();
    if (oursFirst) theirs(); else ours();
    const Clock::time_point t2 = Clock::now();
    (oursFirst ? oursTime : theirsTime) += t1 - t0;
    (oursFirst ? theirsTime : oursTime) += t2 - t1;
    oursFirst = !oursFirst;
  }
  // Totals become nanoseconds per run: 8 s over 4 iterations gives 2e9.
  const double runs = double(state.iterations());
  using benchmark::Counter;
  state.counters["ours_ns"] = std::chrono::duration<double, std::nano>(oursTime).count() / runs;
  state.counters["base_ns"] = std::chrono::duration<double, std::nano>(theirsTime).count() / runs;
  state.counters["signatures"] = double(setup.signatures);
  if (!problem.empty()) state.SkipWithError(problem.c_str());
}

}  // namespace

void RegisterBenchmarks() {
  // The iteration count is fixed because each one starts two whole processes. Real time is used
  // since the work happens in child processes, outside this process's CPU time.
  benchmark::RegisterBenchmark("dbload/tool_and_clamscan", LoadSideBySide)
      ->Iterations(BenchQuick() ? 1 : 4)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
