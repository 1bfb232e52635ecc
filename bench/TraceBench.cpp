// Trace writer against its physical floors:
//  - a level-5 line to the shared trace file: Trace with the session's file and
//    mutex, against the two write-through writes of the same bytes and one lock
//    and unlock of the same named mutex; the lines of both files are counted;
//  - a line with no trace file: Trace, against one clock read, formatting the
//    same line with snprintf and passing it to the debugger output; the
//    debugger output is captured, and every line in it is counted and checked
//    as formatted.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>

#include "bench/BenchMain.h"
#include "bench/PairedTimer.h"
#include "bench/PhysicalBaseline.h"
#include "hostsim/hv_remote/HVControl.h"
#include "tests/support/DebugOutput.h"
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

// Lines in a file: its "\r\n" pairs.
long CountFileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  long lines = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  return lines;
}

// True when `line` (without its "\n") is the benchmark's line as Trace lays it
// out: date, time with milliseconds, thread, two blanks, tag, " : ", message.
bool WellFormed(const std::string& line) {
  unsigned day, month, year, hour, minute, second, ms, thread;
  int used = 0;
  if (sscanf(line.c_str(), "[%2u.%2u.%2u] [%2u:%2u:%2u.%3u] [%x]  %n", &day, &month, &year, &hour,
             &minute, &second, &ms, &thread, &used) != 8 || used == 0)
    return false;
  return line.compare(static_cast<size_t>(used), std::string::npos,
                      "QVONDEMAND : Redaraz event \"RG_OM_INFECTED\" started.") == 0 &&
         line[3] == '.' && line[14] == ':';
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
  long oursBefore = CountFileLines(oursPath);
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
  file.Close();
  long lines = static_cast<long>(state.iterations());
  long oursLines = CountFileLines(oursPath) - oursBefore;
  long baseLines = CountFileLines(basePath);
  state.counters["ours_lines"] = static_cast<double>(oursLines);
  state.counters["base_lines"] = static_cast<double>(baseLines);
  if (oursLines != lines || baseLines != lines)
    state.SkipWithError("a line is missing from a file");
}

// A block of Trace lines beside a block of the same lines made with snprintf,
// each passed to the debugger output, which is captured.
void PairedTraceNoFile(benchmark::State& state) {
  if (!TraceEnabled(5)) state.SkipWithError("trace level 5 is not enabled");
  constexpr int kLines = 16;
  char line[512];
  DebugOutputCapture capture;
  long checked = 0, counted = 0, malformed = 0;
  // Checks and drops what was captured so far, so that it never grows large.
  auto drain = [&] {
    std::string text = capture.Text();
    capture.Clear();
    size_t at = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
      ++counted;
      if (checked < 4096) {
        ++checked;
        if (!WellFormed(text.substr(at, end - at))) ++malformed;
      }
      at = end + 1;
    }
  };
  long rounds = 0;
  RunPaired(
      state, kLines,
      [&] {
        for (int i = 0; i < kLines; ++i) Trace(5, QV_TAG_COMPONENT, kFormat, kEventName);
      },
      [&] {
        for (int i = 0; i < kLines; ++i) {
          FormatLine(line, sizeof line);
          OutputDebugStringA(line);
        }
      },
      [&] {
        if (++rounds % 256 == 0) drain();
      });
  drain();
  long expected = 2 * static_cast<long>(state.iterations()) * kLines;
  state.counters["lines_checked"] = static_cast<double>(checked);
  if (counted != expected) state.SkipWithError("a line did not reach the debugger output");
  if (malformed != 0) state.SkipWithError("a line was not formatted as the trace lays it out");
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("trace_file/paired_ours_and_base", PairedTraceToFile)
      ->Setup(SetUpWithFile)
      ->Teardown(TearDownSession)
      ->UseRealTime();
  benchmark::RegisterBenchmark("trace_nofile/paired_ours_and_snprintf", PairedTraceNoFile)
      ->Setup(SetUpNoFile)
      ->Teardown(TearDownSession)
      ->UseRealTime();
}
