// Trace writer against its physical baselines, with spdlog beside it for
// reference:
//  - a level-5 line to the shared trace file: Trace with the session's file and
//    mutex, against the two write-through writes of the same bytes and one lock
//    and unlock of the same named mutex;
//  - a line with no trace file and the debugger output silent: Trace, against
//    formatting the same line with snprintf.
#include <benchmark/benchmark.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/BenchMain.h"
#include "bench/PairedTimer.h"
#include "bench/PhysicalBaseline.h"
#include "hostsim/hv_remote/HVControl.h"
#include "platform/Win32.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Strings.h"
#include "runtime/Trace.h"
#include "runtime/TraceSession.h"

namespace {

const char kTraceKey[] = "Software\\QuenvarLab\\Components\\101";
// A per-message line of the component, as the scan-event path writes it.
const WideChar kFormat[] = QV_W("Redaraz event \"%ls\" started.\n");
const WideChar kEventName[] = QV_W("RG_OM_INFECTED");
const char kNarrowEventName[] = "RG_OM_INFECTED";

BenchDir& Dir() {
  static BenchDir dir("trace");
  return dir;
}

bool g_staticSetUp = false;

void StaticSetUp() {
  if (g_staticSetUp) return;
  ModuleHeapSetUp();
  TraceSessionSetUp();
  g_staticSetUp = true;
}

// Opens the process's trace session with the given registry configuration.
void OpenSession(bool withFile) {
  StaticSetUp();
  HVControlReset();
  HVControlRegistryUseMemory();
  HVControlRegistrySetDWord(kTraceKey, "TraceLevel", 5);
  if (withFile) {
    HVControlRegistrySetString(kTraceKey, "TraceFile", Dir().File("ours.log").c_str());
  } else {
    HVControlRegistryDelete(kTraceKey, "TraceFile");
  }
  TraceSessionOpen(257);
}

void CloseSession() { TraceSessionClose(); }

void SetUpWithFile(const benchmark::State&) { OpenSession(true); }
void SetUpNoFile(const benchmark::State&) { OpenSession(false); }
void TearDownSession(const benchmark::State&) { CloseSession(); }

// The line Trace builds for kFormat, with its date, time and thread prefix,
// formatted here with one snprintf after one clock read.
int FormatLine(char* out, size_t size) {
  struct tm local;
  unsigned milliseconds;
  LocalTimeNow(&local, &milliseconds);
  return snprintf(out, size,
                  "[%02d.%02d.%02d] [%02d:%02d:%02d.%03u] [%03x]  %s : Redaraz event \"%s\" started.\n",
                  local.tm_mday, local.tm_mon + 1, local.tm_year % 100, local.tm_hour,
                  local.tm_min, local.tm_sec, milliseconds,
                  static_cast<unsigned>(GetCurrentThreadId()), "QVONDEMAND", kNarrowEventName);
}

unsigned long long FileSize(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Each Trace line timed right beside a baseline line: write-through writes
// wait on the device, whose pace drifts over seconds.
void PairedTraceToFile(benchmark::State& state) {
  if (!TraceEnabled(5)) state.SkipWithError("trace level 5 is not enabled");
  NarrowString name;
  BuildMutexName(name);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  RawAppendFile file;
  std::string oursPath = Dir().File("ours.log");
  std::string basePath = Dir().File("base.log");
  if (!mutex || !file.Open(basePath, true)) {
    state.SkipWithError("cannot open the baseline file or mutex");
  }
  unsigned long long oursBefore = FileSize(oursPath);
  char line[512];
  int length = FormatLine(line, sizeof line);
  auto ours = [] { Trace(5, QV_TAG_COMPONENT, kFormat, kEventName); };
  auto base = [&] {
    WaitForSingleObject(mutex, 1000);
    file.Write(line, static_cast<size_t>(length - 1));
    file.Write("\r\n", 2);
    ReleaseMutex(mutex);
  };
  RunPaired(state, 1, ours, base);
  if (mutex) CloseHandle(mutex);
  double lines = static_cast<double>(state.iterations());
  if (lines > 0) {
    state.counters["ours_file_bytes_per_line"] =
        static_cast<double>(FileSize(oursPath) - oursBefore) / lines;
    state.counters["base_file_bytes_per_line"] = static_cast<double>(FileSize(basePath)) / lines;
    if (FileSize(oursPath) == oursBefore || FileSize(basePath) == 0)
      state.SkipWithError("no line reached a file");
  }
}

// A block of Trace lines beside a block of the same lines made with snprintf.
void PairedTraceNoFile(benchmark::State& state) {
  if (!TraceEnabled(5)) state.SkipWithError("trace level 5 is not enabled");
  constexpr int kLines = 16;
  char line[512];
  RunPaired(
      state, kLines,
      [] {
        for (int i = 0; i < kLines; ++i) Trace(5, QV_TAG_COMPONENT, kFormat, kEventName);
      },
      [&line] {
        for (int i = 0; i < kLines; ++i) {
          int length = FormatLine(line, sizeof line);
          benchmark::DoNotOptimize(length);
          benchmark::ClobberMemory();
        }
      });
}

// Reference: spdlog's synchronous file sink, flushed after every line.
void PeerSpdlogFlushEveryLine(benchmark::State& state) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(Dir().File("spdlog.log"));
  spdlog::logger logger("bench", sink);
  logger.set_pattern("[%d.%m.%y] [%H:%M:%S.%e] [%t]  %v");
  logger.set_level(spdlog::level::trace);
  logger.flush_on(spdlog::level::trace);
  for (auto _ : state) logger.info("QVONDEMAND : Redaraz event \"{}\" started.", kNarrowEventName);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("trace_file/paired_ours_and_base", PairedTraceToFile)
      ->Setup(SetUpWithFile)
      ->Teardown(TearDownSession)
      ->UseRealTime();
  benchmark::RegisterBenchmark("trace_file/peer_spdlog_flush", PeerSpdlogFlushEveryLine)
      ->UseRealTime();
  benchmark::RegisterBenchmark("trace_nofile/paired_ours_and_snprintf", PairedTraceNoFile)
      ->Setup(SetUpNoFile)
      ->Teardown(TearDownSession)
      ->UseRealTime();
}
