#include "tools/qvondem-host/ScanCommand.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/RGClientDll/RGCHost.h"
#include "protocol/ScanMessages.h"
#include "protocol/ScanText.h"
#include "scancache/CacheStore.h"
#include "scanner/HeldFolder.h"
#include "tools/qvondem-host/CommandLine.h"
#include "tools/qvondem-host/Console.h"
#include "tools/qvondem-host/ExitStatus.h"
#include "tools/qvondem-host/EventNames.h"
#include "tools/qvondem-host/ExecutableLocation.h"
#include "tools/qvondem-host/HostLog.h"
#include "tools/qvondem-host/Json.h"
#include "tools/qvondem-host/NamedFile.h"
#include "tools/qvondem-host/Progress.h"
#include "tools/qvondem-host/SafeText.h"
#include "tools/qvondem-host/ScanResults.h"
#include "tools/qvondem-host/ScanRun.h"
#include "tools/qvondem-host/StandInHost.h"
#include "tools/qvondem-host/ToolSink.h"
#include "tools/qvondem-host/Terminal.h"

namespace fs = std::filesystem;

namespace {


// A byte count in human units: "88 B", "1.50 KiB", "3.25 MiB", ...
std::string HumanBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = double(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
  return text;
}





int Fail(const std::string& message) {
  fprintf(stderr, "qvondem-host: %s\n", message.c_str());
  return 2;
}

// The cache file, before anything is scanned: false (one line, status 2)
// when it cannot be; `use` cleared, with one warning, when it is not to be
// trusted (the scan then goes on without it).
bool CheckCache(const ScanOptions& options, bool& use) {
  use = false;
  if (options.cacheFile.empty()) return true;
  if (!CacheStore::Available()) {
    Fail("option --cache: this build has no cache (SQLite is not part of the Windows build)");
    return false;
  }
  std::string reason;
  switch (CheckCacheFile(options.cacheFile, reason)) {
    case CacheFileUse::Usable:
      use = true;
      return true;
    case CacheFileUse::Untrusted:
      Fail("warning: the cache " + SafeText(options.cacheFile) + " is not trusted: " + SafeText(reason) +
           "; scanning without it");
      return true;
    case CacheFileUse::Refused:
      break;
  }
  Fail("cannot use the cache " + SafeText(options.cacheFile) + ": " + SafeText(reason));
  return false;
}

// Every output file must be writable, and the signature database usable,
// before anything is scanned.
bool CheckOutputs(const ScanOptions& options) {
  struct Output {
    const char* what;
    const std::string& path;
    OutputUse use;
    Dash dash;  // --json - and --sarif -: standard output
  };
  const Output outputs[] = {
      {"report", options.reportFile, OutputUse::InPlace, Dash::Name},
      {"host log", options.hostLog, OutputUse::Replace, Dash::Name},
      {"trace file", options.traceFile, OutputUse::InPlace, Dash::Name},
      {"log", options.logFile, OutputUse::InPlace, Dash::Name},
      {"JSON results", options.jsonFile, OutputUse::Replace, Dash::StandardStream},
      {"SARIF results", options.sarifFile, OutputUse::Replace, Dash::StandardStream},
  };
  for (const Output& output : outputs) {
    std::string reason;
    if (output.path.empty() || CheckOutputFile(output.path, output.use, output.dash, reason)) continue;
    Fail(std::string("cannot create the ") + output.what + " " + SafeText(output.path) + ": " +
         SafeText(reason));
    return false;
  }
  for (const std::string& database : options.databases) {
    std::string reason;
    if (CheckSignatureDatabase(database, reason)) continue;
    Fail("cannot use the signature database " + SafeText(database) + ": " + SafeText(reason));
    return false;
  }
  // A quarantine folder that is there must be fit for it, and so must the
  // way to it; one that is not there is made by the scanner when a file
  // first goes there. The scanner checks the folder again, on its own
  // descriptor, for each file.
  std::string refused;
  if (!options.quarantineDir.empty() && !CheckQuarantineFolder(fs::u8path(options.quarantineDir), refused)) {
    Fail(std::string(options.copyDir.empty() ? "cannot use the quarantine folder " : "cannot use the folder to copy into ") +
         SafeText(options.quarantineDir) + ": " + refused);
    return false;
  }
  return true;
}


struct Outcome {
  bool haveStats = false;
  ScanStatistics stats;
  EventCounts counts;
  bool complete = false;  // TS_DONE
  std::string abortReason;
};

// The scan's own final statistics count objects (a file with two
// detections is found once); without them, the events the host saw. The
// summary and the machine-readable results both count this way.
uint32_t Counted(const Outcome& o, uint32_t stat, uint32_t events) { return o.haveStats ? stat : events; }

void PrintSummary(Console& console, const Outcome& o, const std::vector<std::string>& stillRead,
                  bool cache, uint64_t fromCache) {
  const ScanStatistics& s = o.stats;
  const EventCounts& c = o.counts;
  auto count = [&o](uint32_t stat, uint32_t events) { return Counted(o, stat, events); };
  char line[128];
  console.Summary("----------- SCAN SUMMARY -----------");
  console.Summary("Scanned objects: " + std::to_string(s.objects));
  if (cache) console.Summary("From the cache: " + std::to_string(fromCache));
  console.Summary("Found: " + std::to_string(count(s.infected, c.found)));
  console.Summary("Errors: " + std::to_string(count(s.errors, c.errors)));
  console.Summary("Not processed: " + std::to_string(s.notProcessed));
  console.Summary("Deleted: " + std::to_string(count(s.deleted, c.deleted)));
  console.Summary("Quarantined: " + std::to_string(count(s.quarantined, c.quarantined)));
  console.Summary("Actions failed: " + std::to_string(c.actionsFailed));
  console.Summary("Data scanned: " + HumanBytes(s.bytes));
  snprintf(line, sizeof line, "Time: %.3f s", s.elapsedMs / 1000.0);
  console.Summary(line);
  for (const std::string& path : stillRead) console.Summary("Still being read: " + SafeText(path));
  console.Summary(o.complete ? "Result: complete" : "Result: aborted (" + o.abortReason + ")");
}

// What the outputs held before the scan, to tell afterwards whether each was
// written in full.
struct OutputsBefore {
  ReportWriteFailures report;
  bool traceExpected = false;  // a trace at level 1 or more writes at least its banner
  uintmax_t traceBytes = 0;
};

OutputsBefore MeasureOutputs(const ScanOptions& options) {
  OutputsBefore before;
  before.report = ReportFailuresSoFar();
  // A trace file that has not grown by the end was not written at all (a full disk).
  before.traceExpected = !options.traceFile.empty() && options.hasTraceLevel && options.traceLevel > 0;
  std::error_code sizeError;  // a file not there yet: 0 bytes before
  before.traceBytes = before.traceExpected ? fs::file_size(fs::u8path(options.traceFile), sizeError) : 0;
  if (sizeError) before.traceBytes = 0;
  return before;
}

// Outputs that could not be written in full, each named in a warning.
bool OutputsFailed(const ScanOptions& options, const OutputsBefore& before, HostLog& log,
                   const Console& console) {
  bool outputFailed = false;
  if (!options.reportFile.empty()) {
    const ReportWriteFailures reportAfter = ReportFailuresSoFar();
    const uint32_t creates = reportAfter.creates - before.report.creates;
    const uint32_t inserts = reportAfter.inserts - before.report.inserts;
    if (creates != 0) {
      Fail("warning: the report " + SafeText(options.reportFile) + " could not be created");
      outputFailed = true;
    } else if (inserts != 0) {
      Fail("warning: the report " + SafeText(options.reportFile) + " is incomplete: " +
           std::to_string(inserts) + " record(s) could not be written");
      outputFailed = true;
    }
  }
  if (before.traceExpected) {
    std::error_code ec;
    const uintmax_t after = fs::file_size(fs::u8path(options.traceFile), ec);
    if (ec || after <= before.traceBytes) {
      Fail("warning: nothing could be written to the trace file " + SafeText(options.traceFile));
      outputFailed = true;
    }
  }
  if (log.Failed()) {
    Fail("warning: the host log " + SafeText(options.hostLog) + " could not be written in full");
    outputFailed = true;
  }
  if (console.StdoutFailed()) {
    Fail("warning: standard output could not be written in full");
    outputFailed = true;
  }
  if (console.LogFailed()) {
    Fail("warning: the log " + SafeText(options.logFile) + " could not be written in full");
    outputFailed = true;
  }
  return outputFailed;
}

// The run as the machine-readable results tell it, with the summary's counts.
RunInfo RunInfoFor(const Outcome& outcome, const EngineReport& engine, bool failed) {
  RunInfo run;
  run.toolVersion = ToolVersion();
  run.homePage = ToolHomePage();
  {
    std::error_code ec;
    run.workingFolder = fs::current_path(ec).u8string();
  }
  run.engineName = engine.name;
  run.engineVersion = engine.version;
  run.signaturesKnown = !engine.name.empty();
  run.signatures = engine.signatures;
  run.databaseVersion = engine.databaseVersion;
  run.databaseTime = engine.databaseTime;
  run.scanThreads = engine.scanThreads;
  run.status = outcome.complete ? "complete" : failed ? "failed" : "aborted";
  run.abortReason = outcome.abortReason;
  run.scanned = outcome.stats.objects;
  run.found = Counted(outcome, outcome.stats.infected, outcome.counts.found);
  run.errors = Counted(outcome, outcome.stats.errors, outcome.counts.errors);
  run.notProcessed = outcome.stats.notProcessed;
  run.deleted = Counted(outcome, outcome.stats.deleted, outcome.counts.deleted);
  run.quarantined = Counted(outcome, outcome.stats.quarantined, outcome.counts.quarantined);
  run.actionsFailed = outcome.counts.actionsFailed;
  run.bytes = outcome.stats.bytes;
  run.seconds = outcome.stats.elapsedMs / 1000.0;
  return run;
}

// Writes the JSON and SARIF results asked for. Each file holds the exit
// status; when one cannot be written the status may change (the returned
// value), and a file already written is written again to say so.
int WriteMachineResults(const ScanOptions& options, RunInfo& run, const ScanResults& results, int exitCode,
                        int signal, bool found, bool anythingFailed) {
  struct Output {
    const char* what;
    const std::string& path;
    nlohmann::json (*make)(const RunInfo&, const ScanResults&);
  };
  const Output outputs[] = {{"JSON results", options.jsonFile, ResultsJson},
                            {"SARIF results", options.sarifFile, ResultsSarif}};
  // A document on standard output cannot be written again: it comes last.
  bool failedOutput[2] = {false, false};
  bool anyOutputFailed = false;
  auto write = [&](bool toStdout) {
    for (int pass = 0; pass < 2; ++pass) {
      run.exitCode = exitCode;
      run.failed = anythingFailed || anyOutputFailed;
      for (size_t i = 0; i < 2; ++i) {
        const Output& output = outputs[i];
        if (output.path.empty() || failedOutput[i] || (output.path == "-") != toStdout) continue;
        std::string reason;
        if (!WriteWholeFile(output.path, JsonDump(output.make(run, results), 2) + "\n", Dash::StandardStream, reason)) {
          Fail(std::string("warning: the ") + output.what + " " +
               (toStdout ? std::string("on standard output") : SafeText(output.path)) +
               " could not be written: " + reason);
          failedOutput[i] = true;
          anyOutputFailed = true;
          exitCode = ScanExitStatus(signal, found, true);
        }
      }
      if (run.exitCode == exitCode && run.failed == (anythingFailed || anyOutputFailed)) return;
    }
  };
  write(false);
  const int fileStatus = exitCode;
  write(true);
  if (exitCode != fileStatus) write(false);
  return exitCode;
}

}  // namespace

int RunScanCommand(const ScanOptions& options) {
  // A PATH that does not exist is refused only when nothing else is to be
  // scanned; among others it is an error line of the scan, which goes on
  // (as clamscan does), so that a detection elsewhere still gives status 1.
  std::string firstMissing;
  bool anythingToScan = !options.listedPaths.empty();
  for (const std::string& path : options.paths) {
    if (path == "-") {  // standard input
      anythingToScan = true;
      continue;
    }
    std::error_code ec;
    if (fs::exists(fs::u8path(path), ec)) {
      anythingToScan = true;
      continue;
    }
    if (!firstMissing.empty()) continue;
    // The true reason when there is one (a name too long, a folder not searchable).
    firstMissing = ec ? "cannot examine " + SafeText(path) + ": " + ec.message()
                      : "no such file or folder: " + SafeText(path);
  }
  if (!firstMissing.empty() && !anythingToScan) return Fail(firstMissing);
  if (!CheckOutputs(options)) return 2;
  bool useCache = false;
  if (!CheckCache(options, useCache)) return 2;
  std::string component = options.component;
  if (component.empty()) {
    std::string folder = ExecutableFolder();
    if (folder.empty()) return Fail("cannot find the tool's own folder; give --component");
    component = (fs::u8path(folder) / ComponentFileName()).u8string();
  }

  HostLog log;
  std::string hostLogReason;
  if (!options.hostLog.empty() && !log.Open(options.hostLog, hostLogReason)) {
    return Fail("cannot create the host log " + SafeText(options.hostLog) + ": " + SafeText(hostLogReason));
  }
  // With --json - or --sarif - standard output holds the document alone.
  const bool documentOnStdout =
      options.jsonFile == "-" || options.sarifFile == "-";
  const bool live = StdoutIsTerminal() && !documentOnStdout;
  Console console(live,
                  options.quiet          ? Verbosity::Quiet
                  : options.infectedOnly ? Verbosity::InfectedOnly
                                         : Verbosity::Normal,
                  documentOnStdout);
  if (options.errorsToStdout) console.ErrorsToStdout();
  if (options.noSummary) console.HideSummary();
  if (!options.logFile.empty()) {
    std::string reason;
    if (!console.OpenLog(options.logFile, reason)) {
      return Fail("cannot open the log " + SafeText(options.logFile) + ": " + SafeText(reason));
    }
  }
  ScanResults results;
  const auto startTime = std::chrono::system_clock::now();
  ToolSink sink(options, log, console, results);
  {
    // The object lines in walk order (see kObjectLineHoldMs).
    std::vector<std::u16string> roots;
    for (const std::string& root : ScanSettingsFor(options).roots) roots.push_back(NameBytesToUtf16(root));
    const bool standardInput = std::find(options.paths.begin(), options.paths.end(), "-") != options.paths.end();
    sink.ShowInWalkOrder(WalkOrder(std::move(roots), standardInput),
                         std::chrono::milliseconds(kObjectLineHoldMs), kObjectLinesHeld,
                         kObjectLineBytesHeld);
  }
  RGCSetHostSink(&sink);

  RGCTaskHost host;
  if (!host.Load(component.c_str())) {
    RGCSetHostSink(nullptr);
    return Fail("cannot load the component " + SafeText(component) + ": " + host.Error());
  }
  // The trace configuration the component reads when its first instance is made.
  SetTraceSettings(options.traceFile, options.hasTraceLevel, options.traceLevel);

  const OutputsBefore before = MeasureOutputs(options);
  RGCTaskInstance* instance = host.Init("qvondem-host");
  if (instance == nullptr) {
    host.Unload();
    RGCSetHostSink(nullptr);
    return Fail("the component made no task instance");
  }

  CatchInterrupt();
  // Keys come from a terminal on standard input, unless the scan reads it.
  const bool keysWanted = !ReadsStandardInput(options);
  KeyInput keys(keysWanted);
  if (live && keysWanted && StdinIsTerminal()) console.Line("keys: p pause, r resume, q stop");

  // The events the tool shows are always sent to the host; only those asked
  // for with --forward are printed as "event" lines.
  ScanOptions sent = options;
  if (!useCache) sent.cacheFile.clear();
  AddShownEvents(sent.forward, options);
  // On a terminal the progress line names the object being scanned, and a
  // walk ahead of the scan counts what it will meet.
  std::unique_ptr<CountingWalk> counting;
  if (live) {
    if (std::find(sent.forward.begin(), sent.forward.end(), uint32_t(SCAN_EV_START_SCAN_OBJECT)) ==
        sent.forward.end()) {
      sent.forward.push_back(SCAN_EV_START_SCAN_OBJECT);
    }
    counting.reset(new CountingWalk(ScanSettingsFor(options)));
    sink.SetCountingWalk(counting.get());
  }
  std::vector<uint8_t> blob = BuildScanSettingsBlob(sent);
  bool failed = false;
  bool engineFailed = false;
  bool over = false;
  if (host.Start(instance, blob.data()) == 0) {
    failed = true;
    over = true;
  }
  // Which engine scans, or why none could be made (the start then failed
  // before anything was scanned).
  const EngineReport engine = LastScanEngine();
  if (!engine.error.empty()) {
    Fail(SafeText(engine.error));
    engineFailed = true;
  }

  RunEnd end;
  end.failed = failed;
  if (!over) end = DriveScan(host, instance, sink, console, options, keys);
  // What the scanner says of the scan now that it is over (the task goes with Term).
  const EngineReport afterScan = LastScanEngine();
  failed = end.failed;
  const bool timedOut = end.timedOut;
  const uint32_t finalState = end.finalState;
  const std::string& stopReason = end.stopReason;
  sink.ShowAllLines();
  console.EndProgress();

  // A scan that did not end within the stop's bound has a thread in a read
  // or an engine call that does not return: the task cannot be ended (that
  // would wait for it), so the tool says which reads it leaves and ends the
  // process itself once its outputs are written.
  const bool abandoned = !failed && finalState == 0;
  std::vector<std::string> stillRead;
  if (abandoned) {
    stillRead = ObjectsStillBeingRead();
  } else {
    host.Term(instance);
    host.Unload();
    RGCSetHostSink(nullptr);
  }

  Outcome outcome;
  outcome.haveStats = sink.Statistics(outcome.stats);
  outcome.counts = sink.Counts();
  outcome.complete = finalState == TASK_STATE_DONE && !timedOut;
  if (!outcome.complete) {
    if (failed) {
      outcome.abortReason = "the scan failed";
    } else if (!stopReason.empty()) {
      outcome.abortReason = stopReason;
    } else if (timedOut) {
      outcome.abortReason = "the scan did not stop in time";
    } else {
      outcome.abortReason = "stopped by the scan task";
    }
  }
  // The cache's one warning, when it could not be used or stopped keeping
  // verdicts; the scan went on as if there were none.
  if (useCache && !afterScan.cacheWarning.empty()) {
    Fail("warning: the cache " + SafeText(options.cacheFile) + ": " + SafeText(afterScan.cacheWarning));
  }
  PrintSummary(console, outcome, stillRead, !options.cacheFile.empty(), afterScan.fromCache);

  const bool outputFailed = OutputsFailed(options, before, log, console);

  const int signal = InterruptSignal();
  // Exit status: an error or a detection seen by either count counts.
  const uint32_t errors = std::max(outcome.stats.errors, outcome.counts.errors);
  const uint32_t found = std::max(outcome.stats.infected, outcome.counts.found);
  if (signal == 0) {
    if (timedOut) Fail("the scan did not end in time");
    if (failed && !engineFailed) Fail("the scan failed");
  }
  const bool anythingFailed = failed || !outcome.complete || errors != 0 ||
                              outcome.counts.actionsFailed != 0 || outputFailed;
  int exitCode = ScanExitStatus(signal, found > 0, anythingFailed);

  // The machine-readable results: the same counts as the summary.
  if (!options.jsonFile.empty() || !options.sarifFile.empty()) {
    RunInfo run = RunInfoFor(outcome, engine, failed);
    // The threads the scan was given, now that it has run (the count asked
    // for when the system gave fewer).
    const uint32_t ran = LastScanEngine().scanThreads;
    if (ran != 0) run.scanThreads = ran;
    run.fromCache = afterScan.fromCache;
    run.standardInput = std::find(options.paths.begin(), options.paths.end(), "-") != options.paths.end();
    for (const std::string& root : ScanSettingsFor(options).roots) run.roots.push_back(NameBytesToUtf16(root));
    run.start = startTime;
    run.end = std::chrono::system_clock::now();
    exitCode = WriteMachineResults(options, run, results, exitCode, signal, found > 0, anythingFailed);
  }
  if (abandoned) {
    fflush(nullptr);
    StopEscapingStandardError();
    std::_Exit(exitCode);
  }
  return exitCode;
}
