// The shared entry of the benchmark programs: each program registers its
// benchmarks at start-up (thread counts follow the machine), then runs them.
#pragma once

// Defined by each benchmark program.
void RegisterBenchmarks();

// Worker threads for the many-thread runs: one per core.
int BenchCores();

// True for a smoke run (QV_BENCH_QUICK set, as scripts/bench --quick does):
// every benchmark runs on small inputs, only to show that it still runs.
bool BenchQuick();

// The load average over the last minute (0 when it cannot be read): rows that
// compare thread counts draw no verdict on a machine loaded past half its cores.
double LoadAverage();
