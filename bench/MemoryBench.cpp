// Resident memory on large files: qvondem-host (libclamav back-end) against
// clamscan, each run as a program on sparse files, the peak resident set of
// each child taken from the kernel (wait4). Ours runs with 1 scan thread on one
// file and with 8 scan threads on 8 such files (one per thread); clamscan on
// the one file and on the 8 files (it reads one at a time). Both scan with no
// size limit and must find every file clean. 1 GiB files (64 MiB in a quick
// run).
#include <benchmark/benchmark.h>

#include <clamav.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ClamPeers.h"
#include "bench/PhysicalBaseline.h"

namespace {

const int kThreads = 8;

struct Setup {
  BenchDir dir{"memory"};
  std::string database;
  std::vector<std::string> files;
  long long fileBytes = 0;
  std::string error;

  Setup() {
    database = WriteClamDatabase(dir.Path());
    if (database.empty()) error = "cannot write the signature database";
    fileBytes = BenchQuick() ? (64ll << 20) : (1ll << 30);
    for (int i = 0; i < kThreads; ++i) {
      const std::string path = dir.File(("sparse" + std::to_string(i) + ".bin").c_str());
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ftruncate(fd, fileBytes) != 0) error = "cannot make the sparse files";
      if (fd >= 0) close(fd);
      files.push_back(path);
    }
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

struct Measured {
  int status = -1;
  long maxRssKb = 0;
  std::string output;
};

// Runs `argv` with its output to a file of `folder`; the child's own peak
// resident set from wait4.
Measured RunMeasured(const std::vector<std::string>& argv, const std::string& folder) {
  Measured m;
  const std::string out = folder + "/memory.out";
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(120);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(122);
  }
  if (pid < 0) return m;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) == pid) {
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.maxRssKb = usage.ru_maxrss;
  }
  std::ifstream in(out);
  m.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return m;
}

// The floor, in a child of its own: libclamav loads the database with no
// size limit, then each of `count` threads scans one file by descriptor.
// Exit status 0 when every file was clean.
Measured RunFloor(const std::string& database, const std::vector<std::string>& files, int count) {
  Measured m;
  const pid_t pid = fork();
  if (pid == 0) {
    if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) _exit(120);
    cl_engine* engine = cl_engine_new();
    unsigned int signatures = 0;
    if (engine == nullptr || cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, 0) != CL_SUCCESS ||
        cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE, 0) != CL_SUCCESS ||
        cl_load(database.c_str(), engine, &signatures, CL_DB_STDOPT) != CL_SUCCESS ||
        cl_engine_compile(engine) != CL_SUCCESS) {
      _exit(121);
    }
    std::atomic<int> unclean{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        struct cl_scan_options options;
        memset(&options, 0, sizeof options);
        options.general = CL_SCAN_GENERAL_HEURISTICS;
        options.parse = ~0u;
        const int fd = open(files[size_t(i)].c_str(), O_RDONLY | O_CLOEXEC);
        const char* name = nullptr;
        unsigned long scanned = 0;
        if (fd < 0 || cl_scandesc(fd, files[size_t(i)].c_str(), &name, &scanned, engine, &options) != CL_CLEAN) {
          ++unclean;
        }
        if (fd >= 0) close(fd);
      });
    }
    for (std::thread& t : threads) t.join();
    cl_engine_free(engine);
    _exit(unclean == 0 ? 0 : 1);
  }
  if (pid < 0) return m;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) == pid) {
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.maxRssKb = usage.ru_maxrss;
  }
  m.output = "floor";
  return m;
}

std::string Check(const Measured& run, const char* name, const std::string& wanted) {
  if (run.status != 0) return std::string(name) + " ended with status " + std::to_string(run.status);
  if (run.output.find(wanted) == std::string::npos) return std::string(name) + " did not print " + wanted;
  return std::string();
}

void LargeFileMemory(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  std::string problem;
  long ours1 = 0, ours8 = 0, theirs1 = 0, theirs8 = 0, floor1 = 0, floor8 = 0;
  auto ours = [&](int threads, int count) {
    std::vector<std::string> argv = {QV_BENCH_TOOL_PATH, "scan", "--threads", std::to_string(threads),
                                     "--database", setup.database, "--max-filesize", "0",
                                     "--max-scansize", "0"};
    argv.insert(argv.end(), setup.files.begin(), setup.files.begin() + count);
    Measured run = RunMeasured(argv, setup.dir.Path());
    const std::string p = Check(run, "qvondem-host", "\nScanned objects: " + std::to_string(count) + "\n");
    if (problem.empty()) problem = p;
    return run.maxRssKb;
  };
  auto theirs = [&](int count) {
    std::vector<std::string> argv = {"clamscan", "--database=" + setup.database, "--max-filesize=0",
                                     "--max-scansize=0"};
    argv.insert(argv.end(), setup.files.begin(), setup.files.begin() + count);
    Measured run = RunMeasured(argv, setup.dir.Path());
    const std::string p = Check(run, "clamscan", "Scanned files: " + std::to_string(count) + "\n");
    if (problem.empty()) problem = p;
    return run.maxRssKb;
  };
  auto floor = [&](int count) {
    Measured run = RunFloor(setup.database, setup.files, count);
    const std::string p = Check(run, "the libclamav floor", "floor");
    if (problem.empty()) problem = p;
    return run.maxRssKb;
  };
  bool oursFirst = true;
  for (auto _ : state) {
    if (oursFirst) {
      ours1 = std::max(ours1, ours(1, 1));
      theirs1 = std::max(theirs1, theirs(1));
      floor1 = std::max(floor1, floor(1));
      ours8 = std::max(ours8, ours(kThreads, kThreads));
      theirs8 = std::max(theirs8, theirs(kThreads));
      floor8 = std::max(floor8, floor(kThreads));
    } else {
      floor1 = std::max(floor1, floor(1));
      theirs1 = std::max(theirs1, theirs(1));
      ours1 = std::max(ours1, ours(1, 1));
      floor8 = std::max(floor8, floor(kThreads));
      theirs8 = std::max(theirs8, theirs(kThreads));
      ours8 = std::max(ours8, ours(kThreads, kThreads));
    }
    oursFirst = !oursFirst;
  }
  state.counters["ours_1_kb"] = double(ours1);
  state.counters["clamscan_1_kb"] = double(theirs1);
  state.counters["ours_8_kb"] = double(ours8);
  state.counters["clamscan_8_kb"] = double(theirs8);
  state.counters["floor_1_kb"] = double(floor1);
  state.counters["floor_8_kb"] = double(floor8);
  state.counters["file_mb"] = double(setup.fileBytes >> 20);
  // Not "threads": that name is Google Benchmark's own field of the JSON results.
  state.counters["scan_threads"] = double(kThreads);
  if (!problem.empty()) state.SkipWithError(problem.c_str());
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("memory/large_sparse_file", LargeFileMemory)
      ->Iterations(BenchQuick() ? 1 : 2)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
