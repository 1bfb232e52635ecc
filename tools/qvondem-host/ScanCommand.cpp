#include "tools/qvondem-host/ScanCommand.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "hostsim/RGClientDll/RGCHost.h"
#include "hostsim/hv_remote/HVControl.h"
#include "hostsim/hv_remote/ScanMessages.h"
#include "hostsim/hv_remote/ScanText.h"
#include "tools/qvondem-host/EventNames.h"
#include "tools/qvondem-host/ExecutableLocation.h"
#include "tools/qvondem-host/HostLog.h"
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

// Everything printed goes through here: on a terminal the progress line is
// redrawn in place and cleared before any other line.
class Console {
 public:
  explicit Console(bool live) : m_live(live) {}

  void Line(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_live && m_progressShown) fputs("\r\033[K", stdout);
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
    if (m_live && !m_progress.empty()) fputs(m_progress.c_str(), stdout);
    fflush(stdout);
  }

  void Progress(const std::string& text) {
    if (!m_live) return;
    std::lock_guard<std::mutex> hold(m_lock);
    m_progress = text;
    fputs("\r\033[K", stdout);
    fputs(text.c_str(), stdout);
    m_progressShown = true;
    fflush(stdout);
  }

  void EndProgress() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_live && m_progressShown) fputs("\n", stdout);
    m_progress.clear();
    m_progressShown = false;
    fflush(stdout);
  }

 private:
  bool m_live;
  std::mutex m_lock;
  std::string m_progress;
  bool m_progressShown = false;
};

std::string Describe(const ScanStatistics& s) {
  char text[200];
  snprintf(text, sizeof text,
           "%u objects, %u infected, %u errors, %u deleted, %u quarantined, %llu bytes, %.1f s",
           s.objects, s.infected, s.errors, s.deleted, s.quarantined,
           static_cast<unsigned long long>(s.bytes), s.elapsedMs / 1000.0);
  return text;
}

// The host side of the run: records and prints what the instance sends,
// answers its questions, and tells the main thread what to do next.
class ToolSink : public RGCHostSink {
 public:
  ToolSink(const ScanOptions& options, HostLog& log, Console& console)
      : m_options(options), m_log(log), m_console(console) {
    m_printed = options.forward;
  }

  void OnStatus(RGCTaskInstance*, unsigned long state) override {
    m_log.Status(state);
    m_console.Line(std::string("state ") + TaskStateName(uint32_t(state)));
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
    if (redraw) m_console.Progress("scanning: " + Describe(stats));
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
    m_console.Progress("scanning: " + Describe(stats) +
                       ((stats.flags & SCAN_STAT_PAUSED) ? " (paused; r resumes)" : ""));
  }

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
  uint32_t InfectedEvents() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_infectedEvents;
  }

 private:
  bool Printed(uint32_t code) const {
    return std::find(m_printed.begin(), m_printed.end(), code) != m_printed.end();
  }

  void Forwarded(uint32_t code, const uint8_t* payload, size_t payloadSize) {
    ScanEventRecord event;
    DecodeScanEvent(payload, payloadSize, event);
    if (code == SCAN_EV_INFECTED) {
      std::lock_guard<std::mutex> hold(m_lock);
      ++m_infectedEvents;
    }
    if (Printed(code)) {
      std::string line = std::string("event ") + EventCodeName(code) + " (" + std::to_string(code) + ")";
      if (!event.items.empty() && event.items[0].hasText) line += " " + Utf16ToUtf8(event.items[0].text);
      if (event.items.size() > 2 && event.items[2].hasText) line += ": " + Utf16ToUtf8(event.items[2].text);
      m_console.Line(line);
    }
    if (code != SCAN_EV_START_SCAN_OBJECT) return;
    Request request = None;
    {
      std::lock_guard<std::mutex> hold(m_lock);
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
    m_log.Reply(reply.data(), reply.size());
    std::string line = std::string("question ") + RequestCodeName(code);
    if (ours) line += " " + Utf16ToUtf8(question.path) + " (" + Utf16ToUtf8(question.detection) + ")";
    m_console.Line(line + ": answer " + ActionName(action));
    return true;
  }

  const ScanOptions& m_options;
  HostLog& m_log;
  Console& m_console;
  std::vector<uint32_t> m_printed;

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::vector<uint32_t> m_states;
  size_t m_seenStates = 0;
  Request m_request = None;
  uint32_t m_objectsBegun = 0;
  uint32_t m_infectedEvents = 0;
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

}  // namespace

int RunScanCommand(const ScanOptions& options) {
  for (const std::string& path : options.paths) {
    std::error_code ec;
    if (!fs::exists(fs::u8path(path), ec)) return Fail("no such file or folder: " + path);
  }
  std::string component = options.component;
  if (component.empty()) {
    std::string folder = ExecutableFolder();
    if (folder.empty()) return Fail("cannot find the tool's own folder; give --component");
    component = (fs::u8path(folder) / ComponentFileName()).u8string();
  }

  HostLog log;
  if (!options.hostLog.empty() && !log.Open(options.hostLog)) {
    return Fail("cannot create the host log " + options.hostLog);
  }
  const bool live = StdoutIsTerminal();
  Console console(live);
  ToolSink sink(options, log, console);
  RGCSetHostSink(&sink);

  RGCTaskHost host;
  if (!host.Load(component.c_str())) {
    RGCSetHostSink(nullptr);
    return Fail("cannot load the component " + component + ": " + host.Error());
  }
  // The trace configuration the component reads when its first instance is made.
  if (!options.traceFile.empty()) {
    HVControlRegistrySetString(kRegistryKey, "TraceFile", options.traceFile.c_str());
  }
  if (options.hasTraceLevel) HVControlRegistrySetDWord(kRegistryKey, "TraceLevel", options.traceLevel);

  RGCTaskInstance* instance = host.Init("qvondem-host");
  if (instance == nullptr) {
    host.Unload();
    RGCSetHostSink(nullptr);
    return Fail("the component made no task instance");
  }

  CatchInterrupt();
  KeyInput keys;
  if (live && StdinIsTerminal()) console.Line("keys: p pause, r resume, q stop");

  std::vector<uint8_t> blob = BuildScanSettingsBlob(options);
  bool failed = false;
  bool timedOut = false;
  bool over = false;
  if (host.Start(instance, blob.data()) == 0) {
    failed = true;
    over = true;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool stopAsked = false;
  bool resumeWhenPaused = false;
  std::chrono::steady_clock::time_point stopDeadline;
  while (!over) {
    sink.Wait(50);
    for (uint32_t state : sink.NewStates()) {
      if (IsFinal(state)) {
        over = true;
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
        if (!stopAsked) {
          stopAsked = true;
          stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          host.Stop(instance);
        }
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
    if ((key == 'q' || key == 'Q' || InterruptRequested()) && !stopAsked) {
      stopAsked = true;
      stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      console.Line("stopping");
      host.Stop(instance);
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
    if (!stopAsked && now > deadline) {
      console.Line("time-out: stopping the scan");
      timedOut = true;
      stopAsked = true;
      stopDeadline = now + std::chrono::seconds(30);
      host.Stop(instance);
    }
  }
  console.EndProgress();

  host.Term(instance);
  host.Unload();
  RGCSetHostSink(nullptr);

  ScanStatistics stats;
  const bool haveStats = sink.Statistics(stats);
  if (haveStats) console.Line("summary: " + Describe(stats));
  if (timedOut) return Fail("the scan did not end in time");
  if (failed) return Fail("the scan failed");
  const uint32_t threats = haveStats ? stats.infected : sink.InfectedEvents();
  return threats > 0 ? 1 : 0;
}
