// The shared entry of the benchmark programs: each program registers its
// benchmarks at start-up (thread counts follow the machine), then runs them.
#pragma once

// Defined by each benchmark program.
void RegisterBenchmarks();

// Worker threads for the many-thread runs: one per core.
int BenchCores();
