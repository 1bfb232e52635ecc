/*
 * Registers the linked program's benchmarks, then lets the library parse its flags and run them.
 */
#include "bench/BenchMain.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <thread>

int BenchCores() {
  unsigned cores = std::thread::hardware_concurrency();
  // The library reports 0 when the core count is unknown.
  return cores == 0 ? 1 : static_cast<int>(cores);
}

bool BenchQuick() {
  const char* quick = getenv("QV_BENCH_QUICK");
  // Empty or "0" means a full run; "no" still means quick.
  return quick != nullptr && *quick != 0 && strcmp(quick, "0") != 0;
}

int main(int argc, char** argv) {
  RegisterBenchmarks();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed its own flags, so any left over stops the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}
