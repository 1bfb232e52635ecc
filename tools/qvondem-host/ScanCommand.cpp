#include "tools/qvondem-host/ScanCommand.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "hostsim/RGClientDll/RGCHost.h"
#include "hostsim/hv_remote/HVControl.h"
#include "hostsim/jrn/JrnControl.h"
#include "protocol/ScanMessages.h"
#include "protocol/ScanText.h"
#include "protocol/ThreatTable.h"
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
#include "tools/qvondem-host/Terminal.h"

namespace fs = std::filesystem;

namespace {

const char kRegistryKey[] = "Software\\QuenvarLab\\Components\\101";

const char* ActionName(uint32_t action) {
  switch (action) {
    case SCAN_ACTION_DISINFECT: return "disinfect";
    case SCAN_ACTION_DELETE: return "delete";
    case SCAN_ACTION_QUARANTINE: return "quarantine";
    default: return "skip";
  }
}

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

// The events the tool always asks for besides the detections and errors of
// the threat table (each detection is a FOUND line, each error an ERROR line):
// what became of each detection.
const uint32_t kActionEvents[] = {SCAN_EV_DELETED, SCAN_EV_CANT_BE_DELETED, SCAN_EV_QUARANTINED,
                                  SCAN_EV_NOT_QUARANTINED};

// What the host saw of the scan's objects, counted from the events.
struct EventCounts {
  uint32_t found = 0;
  uint32_t errors = 0;
  uint32_t deleted = 0;
  uint32_t quarantined = 0;
  uint32_t actionsFailed = 0;
};

std::u16string ItemText(const ScanEventRecord& event, size_t index) {
  return event.items.size() > index && event.items[index].hasText ? event.items[index].text
                                                                  : std::u16string();
}

// The host side of the run: records and prints what the instance sends,
// answers its questions, and tells the main thread what to do next.
class ToolSink : public RGCHostSink {
 public:
  ToolSink(const ScanOptions& options, HostLog& log, Console& console, ScanResults& results)
      : m_options(options), m_log(log), m_console(console), m_results(results) {
    m_printed = options.forward;
  }

  void OnStatus(RGCTaskInstance*, unsigned long state) override {
    m_log.Status(state);
    m_console.Line(std::string("state ") + TaskStateName(uint32_t(state)));
    // The scan has started, and nothing is scanned before this returns: one
    // line says which engine scans, with how many signatures.
    if (state == TASK_STATE_RUNNING && !m_engineShown.exchange(true)) {
      const HVScanEngineInfo engine = HVControlScanEngine(HVControlLastScanTask());
      if (!engine.text.empty()) m_console.Notice("qvondem-host: engine " + SafeText(engine.text));
    }
    bool redraw = false;
    ScanStatistics stats;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_states.push_back(uint32_t(state));
      m_wake.notify_all();
      redraw = state == TASK_STATE_RUNNING && m_haveStats;
      stats = m_stats;
    }
    // Resumed: the progress line no longer says "paused".
    if (redraw) DrawProgress(stats);
  }

  bool OnCustomCommand(RGCTaskInstance*, const uint8_t* buffer, unsigned long size,
                       unsigned long, std::vector<uint8_t>& reply) override {
    m_log.Command(buffer, size);
    ScanByteReader in(buffer, size);
    const uint32_t code = in.U32();
    const uint32_t length = in.U32();
    const uint8_t* payload = size >= 8 ? buffer + 8 : nullptr;
    const size_t payloadSize = size >= 8 ? std::min<size_t>(length, size - 8) : 0;
    if (IsRequestCode(code)) return Answer(code, payload, payloadSize, reply);
    Forwarded(code, payload, payloadSize);
    return false;
  }

  void OnStatistics(RGCTaskInstance*, const uint8_t* buffer, unsigned long size) override {
    m_log.Statistics(buffer, size);
    ScanStatistics stats;
    if (!DecodeScanStatistics(buffer, size, stats)) return;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stats = stats;
      m_haveStats = true;
    }
    DrawProgress(stats);
  }

  // On a terminal: the walk counting ahead of the scan, for the progress line.
  void SetCountingWalk(const CountingWalk* walk) { m_counting = walk; }

  // What the main loop is asked to do by the object-count test options.
  enum Request { None, Stop, Pause };

  // Waits up to `ms` for a state change or a request.
  void Wait(int ms) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_wake.wait_for(hold, std::chrono::milliseconds(ms),
                    [&] { return m_seenStates < m_states.size() || m_request != None; });
  }

  // States that arrived since the last call.
  std::vector<uint32_t> NewStates() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<uint32_t> fresh(m_states.begin() + long(m_seenStates), m_states.end());
    m_seenStates = m_states.size();
    return fresh;
  }

  Request TakeRequest() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_request;
  }

  // The main loop has acted on the request: the waiting message thread goes on.
  void RequestDone() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_request = None;
    m_wake.notify_all();
  }

  bool Statistics(ScanStatistics& stats) {
    std::lock_guard<std::mutex> hold(m_lock);
    stats = m_stats;
    return m_haveStats;
  }
  EventCounts Counts() {
    std::lock_guard<std::mutex> hold(m_countLock);
    return m_counts;
  }

 private:
  void DrawProgress(const ScanStatistics& stats) {
    if (!m_console.Live()) return;
    ProgressView view;
    view.done = uint64_t(stats.objects) + stats.errors + stats.notProcessed;
    view.bytes = stats.bytes;
    view.seconds = stats.elapsedMs / 1000.0;
    view.paused = (stats.flags & SCAN_STAT_PAUSED) != 0;
    if (m_counting != nullptr) view.totalKnown = m_counting->Totals(view.total, view.totalBytes);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      view.path = m_current;
    }
    m_console.Progress(FormatProgress(view, size_t(TerminalColumns())));
  }

  bool Printed(uint32_t code) const {
    return std::find(m_printed.begin(), m_printed.end(), code) != m_printed.end();
  }

  // The lines scripts parse, as clamscan writes them: detections on standard
  // output, objects that could not be scanned on standard error.
  void Result(uint32_t code, const ScanEventRecord& event) {
    m_results.Event(code, event);
    const std::string path = SafeText(ItemText(event, 0));
    const std::string detail = SafeText(ItemText(event, 2));
    std::lock_guard<std::mutex> hold(m_countLock);
    switch (ScanEventKindOf(code)) {
      case ScanEventKind::Detection:
        ++m_counts.found;
        m_console.Result(path + ": " + detail + " FOUND");
        return;
      case ScanEventKind::Error:
        ++m_counts.errors;
        m_console.ErrorLine(path + ": " + detail + " ERROR");
        return;
      case ScanEventKind::NotProcessed:
      case ScanEventKind::Other:
        break;
    }
    switch (code) {
      case SCAN_EV_DELETED:
        ++m_counts.deleted;
        m_console.Result(path + ": Removed.");
        break;
      case SCAN_EV_QUARANTINED:
        ++m_counts.quarantined;
        m_console.Result(path + ": moved to '" + detail + "'");
        break;
      case SCAN_EV_CANT_BE_DELETED:
        ++m_counts.actionsFailed;
        m_console.ErrorLine(path + ": not deleted: " + detail);
        break;
      case SCAN_EV_NOT_QUARANTINED:
        ++m_counts.actionsFailed;
        m_console.ErrorLine(path + ": not quarantined: " + detail);
        break;
      default:
        break;
    }
  }

  void Forwarded(uint32_t code, const uint8_t* payload, size_t payloadSize) {
    ScanEventRecord event;
    DecodeScanEvent(payload, payloadSize, event);
    Result(code, event);
    if (Printed(code)) {
      std::string line = std::string("event ") + EventCodeName(code) + " (" + std::to_string(code) + ")";
      if (!event.items.empty() && event.items[0].hasText) line += " " + SafeText(event.items[0].text);
      if (event.items.size() > 2 && event.items[2].hasText) line += ": " + SafeText(event.items[2].text);
      m_console.Line(line);
    }
    if (code != SCAN_EV_START_SCAN_OBJECT) return;
    Request request = None;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_current = SafeText(ItemText(event, 0));
      ++m_objectsBegun;
      if (m_options.stopAfterObjects != 0 && m_objectsBegun == m_options.stopAfterObjects) {
        request = Stop;
      } else if (m_options.pauseAfterObjects != 0 && m_objectsBegun == m_options.pauseAfterObjects) {
        request = Pause;
      }
    }
    if (request == None) return;
    // Hold this object's scan until the main thread has asked for the stop or
    // pause, so that it takes effect right here.
    std::unique_lock<std::mutex> hold(m_lock);
    m_request = request;
    m_wake.notify_all();
    m_wake.wait_for(hold, std::chrono::seconds(10), [&] { return m_request == None; });
  }

  bool Answer(uint32_t code, const uint8_t* payload, size_t payloadSize, std::vector<uint8_t>& reply) {
    ScanQuestion question;
    const bool ours = DecodeScanQuestion(payload, payloadSize, question);
    const uint32_t action = m_options.answer;
    std::vector<uint8_t> answer = EncodeScanAnswer(action);
    ScanByteWriter out;
    out.U32(code);
    out.U32(uint32_t(answer.size()));
    out.Bytes(answer.data(), answer.size());
    reply = out.Result();
    std::string line = std::string("question ") + RequestCodeName(code);
    if (ours) line += " " + SafeText(question.path) + " (" + SafeText(question.detection) + ")";
    m_console.Line(line + ": answer " + ActionName(action));
    // Test option: something happens between the read and the action.
    if (ours && question.question == SCAN_QUESTION_DELETE && !m_options.beforeAction.empty()) {
      fflush(nullptr);
      const int status = std::system(m_options.beforeAction.c_str());
      if (status != 0) m_console.ErrorLine("qvondem-host: --before-action command failed");
    }
    m_log.Reply(reply.data(), reply.size());
    return true;
  }

  const ScanOptions& m_options;
  HostLog& m_log;
  Console& m_console;
  ScanResults& m_results;
  std::vector<uint32_t> m_printed;
  std::atomic<bool> m_engineShown{false};

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::vector<uint32_t> m_states;
  size_t m_seenStates = 0;
  Request m_request = None;
  uint32_t m_objectsBegun = 0;
  std::string m_current;  // the object being scanned, for the progress line
  const CountingWalk* m_counting = nullptr;
  std::mutex m_countLock;  // also keeps each result line whole and in order
  EventCounts m_counts;
  ScanStatistics m_stats;
  bool m_haveStats = false;
};

bool IsFinal(uint32_t state) {
  return state == TASK_STATE_DONE || state == TASK_STATE_ABORTED || state == TASK_STATE_FAILED;
}

int Fail(const std::string& message) {
  fprintf(stderr, "qvondem-host: %s\n", message.c_str());
  return 2;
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
  // A quarantine folder that is there must be fit for it; one that is not is
  // made by the scanner when a file first goes there. The scanner checks the
  // folder again, on its own descriptor, for each file.
  std::error_code ec;
  std::string refused;
  bool uncreated = false;
  if (!options.quarantineDir.empty() &&
      fs::exists(fs::symlink_status(fs::u8path(options.quarantineDir), ec)) &&
      !OpenQuarantineFolder(fs::u8path(options.quarantineDir), refused, uncreated)) {
    Fail("cannot use the quarantine folder " + SafeText(options.quarantineDir) + ": " + refused);
    return false;
  }
  return true;
}

const char* SignalName(int signal) {
  switch (signal) {
    case 2: return "SIGINT";
    case 15: return "SIGTERM";
    default: return "a signal";
  }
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

void PrintSummary(Console& console, const Outcome& o) {
  const ScanStatistics& s = o.stats;
  const EventCounts& c = o.counts;
  auto count = [&o](uint32_t stat, uint32_t events) { return Counted(o, stat, events); };
  char line[128];
  console.Summary("----------- SCAN SUMMARY -----------");
  console.Summary("Scanned objects: " + std::to_string(s.objects));
  console.Summary("Found: " + std::to_string(count(s.infected, c.found)));
  console.Summary("Errors: " + std::to_string(count(s.errors, c.errors)));
  console.Summary("Not processed: " + std::to_string(s.notProcessed));
  console.Summary("Deleted: " + std::to_string(count(s.deleted, c.deleted)));
  console.Summary("Quarantined: " + std::to_string(count(s.quarantined, c.quarantined)));
  console.Summary("Actions failed: " + std::to_string(c.actionsFailed));
  console.Summary("Data scanned: " + HumanBytes(s.bytes));
  snprintf(line, sizeof line, "Time: %.3f s", s.elapsedMs / 1000.0);
  console.Summary(line);
  console.Summary(o.complete ? "Result: complete" : "Result: aborted (" + o.abortReason + ")");
}

}  // namespace

int RunScanCommand(const ScanOptions& options) {
  for (const std::string& path : options.paths) {
    std::error_code ec;
    if (fs::exists(fs::u8path(path), ec)) continue;
    // The true reason when there is one (a name too long, a folder not searchable).
    if (ec) return Fail("cannot examine " + SafeText(path) + ": " + ec.message());
    return Fail("no such file or folder: " + SafeText(path));
  }
  if (!CheckOutputs(options)) return 2;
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
  if (!options.logFile.empty()) {
    std::string reason;
    if (!console.OpenLog(options.logFile, reason)) {
      return Fail("cannot open the log " + SafeText(options.logFile) + ": " + SafeText(reason));
    }
  }
  ScanResults results;
  const auto startTime = std::chrono::system_clock::now();
  ToolSink sink(options, log, console, results);
  RGCSetHostSink(&sink);

  RGCTaskHost host;
  if (!host.Load(component.c_str())) {
    RGCSetHostSink(nullptr);
    return Fail("cannot load the component " + SafeText(component) + ": " + host.Error());
  }
  // The trace configuration the component reads when its first instance is made.
  if (!options.traceFile.empty()) {
    HVControlRegistrySetString(kRegistryKey, "TraceFile", options.traceFile.c_str());
  }
  if (options.hasTraceLevel) HVControlRegistrySetDWord(kRegistryKey, "TraceLevel", options.traceLevel);

  // A trace at level 1 or more writes at least its session banner: a trace
  // file that has not grown by the end was not written at all (a full disk).
  const bool traceExpected = !options.traceFile.empty() && options.hasTraceLevel && options.traceLevel > 0;
  std::error_code sizeError;  // a file not there yet: 0 bytes before
  uintmax_t traceBefore = traceExpected ? fs::file_size(fs::u8path(options.traceFile), sizeError) : 0;
  if (sizeError) traceBefore = 0;
  const uint32_t reportCreatesBefore = JrnControlFailedCreates();
  const uint32_t reportInsertsBefore = JrnControlFailedInserts();
  RGCTaskInstance* instance = host.Init("qvondem-host");
  if (instance == nullptr) {
    host.Unload();
    RGCSetHostSink(nullptr);
    return Fail("the component made no task instance");
  }

  CatchInterrupt();
  KeyInput keys;
  if (live && StdinIsTerminal()) console.Line("keys: p pause, r resume, q stop");

  // The events the tool shows are always sent to the host; only those asked
  // for with --forward are printed as "event" lines.
  ScanOptions sent = options;
  auto send = [&sent](uint32_t code) {
    if (std::find(sent.forward.begin(), sent.forward.end(), code) == sent.forward.end()) {
      sent.forward.push_back(code);
    }
  };
  for (const ScanEventClass& row : kScanEventClasses) {
    if (row.kind == ScanEventKind::Detection || row.kind == ScanEventKind::Error) send(row.code);
  }
  for (uint32_t code : kActionEvents) send(code);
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
  bool timedOut = false;
  bool over = false;
  uint32_t finalState = 0;
  if (host.Start(instance, blob.data()) == 0) {
    failed = true;
    over = true;
  }
  // Which engine scans, or why none could be made (the start then failed
  // before anything was scanned).
  const HVScanEngineInfo engine = HVControlScanEngine(HVControlLastScanTask());
  if (!engine.error.empty()) {
    Fail(SafeText(engine.error));
    engineFailed = true;
  }

  const bool hasDeadline = options.timeoutSeconds != 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool stopAsked = false;
  std::string stopReason;
  bool resumeWhenPaused = false;
  std::chrono::steady_clock::time_point stopDeadline;
  auto askStop = [&](const std::string& reason) {
    stopAsked = true;
    stopReason = reason;
    stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    host.Stop(instance);
  };
  while (!over) {
    sink.Wait(50);
    for (uint32_t state : sink.NewStates()) {
      if (IsFinal(state)) {
        over = true;
        finalState = state;
        failed = state == TASK_STATE_FAILED;
      }
      if (state == TASK_STATE_PAUSED && resumeWhenPaused) {
        resumeWhenPaused = false;
        host.Resume(instance);
      }
    }
    if (over) break;

    switch (sink.TakeRequest()) {
      case ToolSink::Stop:
        if (!stopAsked) askStop("stopped after " + std::to_string(options.stopAfterObjects) + " objects");
        sink.RequestDone();
        break;
      case ToolSink::Pause:
        resumeWhenPaused = true;
        host.Pause(instance);
        sink.RequestDone();
        break;
      case ToolSink::None:
        break;
    }

    int key = live ? keys.Poll(0) : -1;
    if (InterruptRequested() && !stopAsked) {
      console.Line(std::string("stopping (") + SignalName(InterruptSignal()) + ")");
      askStop(std::string("interrupted by ") + SignalName(InterruptSignal()));
    } else if ((key == 'q' || key == 'Q') && !stopAsked) {
      console.Line("stopping");
      askStop("stopped by the q key");
    } else if (key == 'p' || key == 'P') {
      host.Pause(instance);
    } else if (key == 'r' || key == 'R') {
      host.Resume(instance);
    }

    const auto now = std::chrono::steady_clock::now();
    if (stopAsked && now > stopDeadline) {
      timedOut = true;
      break;
    }
    if (!stopAsked && hasDeadline && now > deadline) {
      console.Line("time-out: stopping the scan");
      timedOut = true;
      askStop("time-out after " + std::to_string(options.timeoutSeconds) + " s");
    }
  }
  console.EndProgress();

  host.Term(instance);
  host.Unload();
  RGCSetHostSink(nullptr);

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
  PrintSummary(console, outcome);

  // Outputs that could not be written in full.
  bool outputFailed = false;
  if (!options.reportFile.empty()) {
    const uint32_t creates = JrnControlFailedCreates() - reportCreatesBefore;
    const uint32_t inserts = JrnControlFailedInserts() - reportInsertsBefore;
    if (creates != 0) {
      Fail("warning: the report " + SafeText(options.reportFile) + " could not be created");
      outputFailed = true;
    } else if (inserts != 0) {
      Fail("warning: the report " + SafeText(options.reportFile) + " is incomplete: " +
           std::to_string(inserts) + " record(s) could not be written");
      outputFailed = true;
    }
  }
  if (traceExpected) {
    std::error_code ec;
    const uintmax_t after = fs::file_size(fs::u8path(options.traceFile), ec);
    if (ec || after <= traceBefore) {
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
    RunInfo run;
    run.toolVersion = ToolVersion();
    run.engineName = engine.name;
    run.engineVersion = engine.version;
    run.signaturesKnown = !engine.name.empty();
    run.signatures = engine.signatures;
    run.databaseVersion = engine.databaseVersion;
    run.databaseTime = engine.databaseTime;
    run.start = startTime;
    run.end = std::chrono::system_clock::now();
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
    struct Output {
      const char* what;
      const std::string& path;
      nlohmann::json (*make)(const RunInfo&, const ScanResults&);
    };
    const Output outputs[] = {{"JSON results", options.jsonFile, ResultsJson},
                              {"SARIF results", options.sarifFile, ResultsSarif}};
    // Each file holds the exit status; when one cannot be written the status
    // may change, and a file already written is written again to say so. A
    // document on standard output cannot be written again: it comes last.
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
            exitCode = ScanExitStatus(signal, found > 0, true);
          }
        }
        if (run.exitCode == exitCode && run.failed == (anythingFailed || anyOutputFailed)) return;
      }
    };
    write(false);
    const int fileStatus = exitCode;
    write(true);
    if (exitCode != fileStatus) write(false);
  }
  return exitCode;
}
