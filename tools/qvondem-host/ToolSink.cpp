/*
 * Turns the messages of a running scan into log entries, counts, terminal lines and answers. A
 * command from the component is split into code and payload in OnCustomCommand: a request gets its
 * reply built at once, while an event is recorded, counted and shown by Result. Object lines pass
 * through the window, which may hold them back to put them in walk order, and a state change
 * empties it first. Two locks divide the shared state: m_countLock covers counts, window and line
 * order, m_lock covers states, statistics and the request to the main loop. The code here never
 * holds both at once.
 */
#include "tools/qvondem-host/ToolSink.h"

#include <stdio.h>

#include <cstdlib>

#include "protocol/ScanText.h"
#include "protocol/ThreatTable.h"
#include "tools/qvondem-host/EventNames.h"
#include "tools/qvondem-host/SafeText.h"
#include "tools/qvondem-host/StandInHost.h"
#include "tools/qvondem-host/Terminal.h"

namespace {

// The word for the answer shown after a question. Values not listed read as "skip".
const char* ActionName(uint32_t action) {
  switch (action) {
    case SCAN_ACTION_DISINFECT: return "disinfect";
    case SCAN_ACTION_DELETE: return "delete";
    case SCAN_ACTION_QUARANTINE: return "quarantine";
    case SCAN_ACTION_COPY: return "copy";
    default: return "skip";
  }
}

// The events the tool always asks for besides the detections and errors of
// the threat table (each detection is a FOUND line, each error an ERROR line):
// what became of each detection.
const uint32_t kActionEvents[] = {SCAN_EV_DELETED,         SCAN_EV_CANT_BE_DELETED, SCAN_EV_QUARANTINED,
                                  SCAN_EV_NOT_QUARANTINED, SCAN_EV_BACKUPPED,       SCAN_EV_NOT_BACKUPPED};

// A task state in plain words for the default output; the protocol's names
// stay in the host log and the --forward lines.
std::string StateWords(const std::string& name, bool resumed) {
  static const std::pair<const char*, const char*> kWords[] = {
      {"TS_STARTING", "starting"}, {"TS_PAUSED", "paused"}, {"TS_STOPING", "stopping"},
      {"TS_ABORTED", "stopped"},   {"TS_DONE", "done"},     {"TS_FAILED", "failed"},
  };
  // Running is kept out of the table because its word depends on whether the scan was running
  // before.
  if (name == "TS_RUNNING") return resumed ? "resumed" : "started";
  for (const auto& word : kWords) {
    if (name == word.first) return word.second;
  }
  // A state without a word of its own still shows, under its protocol name.
  return "state " + name;
}

// Events differ in how many items they carry, so a missing item or one without text gives an empty
// string instead of a read past the end.
std::u16string ItemText(const ScanEventRecord& event, size_t index) {
  return event.items.size() > index && event.items[index].hasText ? event.items[index].text
                                                                  : std::u16string();
}

}  // namespace

void AddShownEvents(std::vector<uint32_t>& forward, const ScanOptions& options) {
  auto add = [&forward](uint32_t code) {
    // Codes already in the list keep their place and are not added again, so a code asked for by
    // the caller and also shown by default is there once.
    if (std::find(forward.begin(), forward.end(), code) == forward.end()) forward.push_back(code);
  };
  for (const ScanEventClass& row : kScanEventClasses) {
    if (row.kind == ScanEventKind::Detection || row.kind == ScanEventKind::Error ||
        row.kind == ScanEventKind::NotProcessed) {
      add(row.code);
    }
  }
  for (uint32_t code : kActionEvents) add(code);
  if (PrintsOkLines(options)) add(SCAN_EV_OK);
  if (options.verbose) add(SCAN_EV_START_SCAN_OBJECT);
}

void ToolSink::OnStatus(RGCTaskInstance*, unsigned long state) {
  m_log.Status(state);
  // What came before the state change is shown before it.
  ShowAllLines();
  // m_engineShown is still false at the first running state and is set just below, so the first
  // one reads "started" and later ones "resumed". Reading it after the exchange would make the
  // first one "resumed" too.
  m_console.Line(StateWords(TaskStateName(uint32_t(state)), state == TASK_STATE_RUNNING && m_engineShown));
  // The scan has started, and nothing is scanned before this returns: one
  // line says which engine scans, with how many signatures.
  if (state == TASK_STATE_RUNNING && !m_engineShown.exchange(true)) {
    const EngineReport engine = LastScanEngine();
    // The flag is already set by now, so an engine without text gets no line at a later resume
    // either.
    if (!engine.text.empty()) {
      std::string line = "qvondem-host: engine " + SafeText(engine.text);
      if (engine.scanThreads != 0) {
        line += ", " + std::to_string(engine.scanThreads) +
                (engine.scanThreads == 1 ? " scan thread" : " scan threads");
      }
      m_console.Notice(line);
      if (m_options.debug && engine.name != "libclamav") {
        m_console.Notice("qvondem-host: --debug: the " + SafeText(engine.name) +
                         " engine has no debug messages (they are libclamav's)");
      }
    }
  }
  bool redraw = false;
  ScanStatistics stats;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Queued after the lines above are printed, so a main loop that wakes on this state finds the
    // output before it already out.
    m_states.push_back(uint32_t(state));
    m_wake.notify_all();
    // Before the first statistics block there is nothing to draw. The copy lets DrawProgress run
    // after the lock is released, as it takes m_lock itself.
    redraw = state == TASK_STATE_RUNNING && m_haveStats;
    stats = m_stats;
  }
  // Resumed: the progress line no longer says "paused".
  if (redraw) DrawProgress(stats);
}

bool ToolSink::OnCustomCommand(RGCTaskInstance*, const uint8_t* buffer, unsigned long size,
                               unsigned long, std::vector<uint8_t>& reply) {
  m_log.Command(buffer, size);
  ScanByteReader in(buffer, size);
  const uint32_t code = in.U32();
  const uint32_t length = in.U32();
  const uint8_t* payload = size >= 8 ? buffer + 8 : nullptr;
  // The length the message claims is cut to the bytes that came: with size 20 and length 100 the
  // payload is min(100, 12) = 12 bytes. A message shorter than its 8-byte header has no payload.
  const size_t payloadSize = size >= 8 ? std::min<size_t>(length, size - 8) : 0;
  if (IsRequestCode(code)) return Answer(code, payload, payloadSize, reply);
  Forwarded(code, payload, payloadSize);
  return false;
}

void ToolSink::OnStatistics(RGCTaskInstance*, const uint8_t* buffer, unsigned long size) {
  m_log.Statistics(buffer, size);
  ScanStatistics stats;
  // A block that cannot be decoded is in the log but leaves the last good statistics in place.
  if (!DecodeScanStatistics(buffer, size, stats)) return;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stats = stats;
    m_haveStats = true;
    m_scanningTime.Add(stats.elapsedMs, (stats.flags & SCAN_STAT_PAUSED) != 0);
    // Must follow the Add above: the rate is measured against scanning time that already includes
    // this block. The objects counted are the same sum that DrawProgress shows as done.
    m_rate.Add(m_scanningTime.Seconds(), uint64_t(stats.objects) + stats.errors + stats.notProcessed,
               stats.bytes);
  }
  DrawProgress(stats);
}

// Call without m_lock held: it is taken twice below, and a std::mutex locked again by its own
// thread would hang. The terminal is written after both are released.
void ToolSink::DrawProgress(const ScanStatistics& stats) {
  if (!m_console.Live()) return;
  ProgressView view;
  view.done = uint64_t(stats.objects) + stats.errors + stats.notProcessed;
  view.bytes = stats.bytes;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    view.seconds = m_scanningTime.Seconds();  // paused time left out
    view.pausedSeconds = m_scanningTime.InPause() ? m_scanningTime.PauseSeconds()
                                                  : m_scanningTime.PausedSeconds();
    view.rateKnown = m_rate.Known();
    view.objectsPerSecond = m_rate.ObjectsPerSecond();
    view.bytesPerSecond = m_rate.BytesPerSecond();
  }
  view.paused = (stats.flags & SCAN_STAT_PAUSED) != 0;
  if (m_counting != nullptr) view.totalKnown = m_counting->Totals(view.total, view.totalBytes);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    view.path = m_current;
  }
  m_console.Progress(FormatProgress(view, size_t(TerminalColumns())));
}

void ToolSink::Result(uint32_t code, const ScanEventRecord& event) {
  // Recorded before any display option is looked at, so the results also get events that print no
  // line.
  m_results.Event(code, event);
  const std::u16string name = ItemText(event, 0);
  const std::string path = SafeText(name);
  const std::string detail = SafeText(ItemText(event, 2));
  // Held to the end, so that a count and its line change together and Show finds the lock it
  // needs.
  std::lock_guard<std::mutex> hold(m_countLock);
  switch (ScanEventKindOf(code)) {
    case ScanEventKind::Detection:
      ++m_counts.found;
      Show(name, LineWindow::Result, path + ": " + detail + " FOUND");
      if (m_options.bell) {
        // Rings at once on standard error, even while the window still holds the FOUND line, and
        // leaves standard output free of the bell byte.
        fputc('\a', stderr);
        fflush(stderr);
      }
      return;
    case ScanEventKind::Error:
      ++m_counts.errors;
      Show(name, LineWindow::Error, path + ": " + detail + " ERROR");
      return;
    case ScanEventKind::NotProcessed:
      if (IsExcludedEvent(code, event)) {
        // Left out by an expression: named as clamscan names it, without -i.
        if (!m_options.infectedOnly && !m_options.quiet) Show(name, LineWindow::Result, path + ": Excluded");
        return;
      }
      {
        // A link in the tree is named as clamscan names it, whenever OK lines
        // could be shown; every other object not processed with -v.
        const bool link = !event.items.empty() && event.items[0].value == SCAN_OBJECT_LINK;
        // With -v a link is named even when infectedOnly or quiet is set; without -v either of
        // them hides it.
        if (link && (m_options.verbose || (!m_options.infectedOnly && !m_options.quiet))) {
          Show(name, LineWindow::Result, path + ": Symbolic link");
        } else if (!link && m_options.verbose) {
          Show(name, LineWindow::Result, path + ": " + detail + " SKIPPED");
        }
      }
      return;
    case ScanEventKind::Other:
      break;
  }
  switch (code) {
    case SCAN_EV_OK:
      if (PrintsOkLines(m_options)) Show(name, LineWindow::Result, path + ": OK");
      break;
    case SCAN_EV_START_SCAN_OBJECT:
      if (m_options.verbose) Show(name, LineWindow::Result, "Scanning " + path);
      break;
    case SCAN_EV_DELETED:
      ++m_counts.deleted;
      Show(name, LineWindow::Result, path + ": Removed.");
      break;
    case SCAN_EV_QUARANTINED:
      ++m_counts.quarantined;
      Show(name, LineWindow::Result, path + ": moved to '" + detail + "'");
      break;
    case SCAN_EV_BACKUPPED:
      Show(name, LineWindow::Result, path + ": copied to '" + detail + "'");
      break;
    case SCAN_EV_NOT_BACKUPPED:
      // Failed copies, deletions and quarantines share one counter. A copy that succeeds is shown
      // but not counted.
      ++m_counts.actionsFailed;
      Show(name, LineWindow::Error, path + ": not copied: " + detail);
      break;
    case SCAN_EV_CANT_BE_DELETED:
      ++m_counts.actionsFailed;
      Show(name, LineWindow::Error, path + ": not deleted: " + detail);
      break;
    case SCAN_EV_NOT_QUARANTINED:
      ++m_counts.actionsFailed;
      Show(name, LineWindow::Error, path + ": not quarantined: " + detail);
      break;
    default:
      break;
  }
}

void ToolSink::Show(const std::u16string& path, LineWindow::Stream stream, const std::string& text) {
  // The key is worked out only when the window holds lines, which saves splitting the path and
  // comparing it with the roots for lines that go straight out.
  const WalkKey key = m_window.Holds() ? m_order.KeyOf(path) : WalkKey();
  // Add returns the lines to print now, which need not be the one just given.
  Print(m_window.Add(key, stream, text, LineWindow::Clock::now()));
}

// Its callers hold m_countLock, which keeps lines from the message side and the main loop's tick
// from mixing.
void ToolSink::Print(const std::vector<LineWindow::Line>& lines) {
  for (const LineWindow::Line& line : lines) {
    switch (line.stream) {
      case LineWindow::Result: m_console.Result(line.text); break;
      case LineWindow::Error: m_console.ErrorLine(line.text); break;
      case LineWindow::Other: m_console.Line(line.text); break;
    }
  }
}

void ToolSink::ShowDueLines() {
  std::lock_guard<std::mutex> hold(m_countLock);
  Print(m_window.Due(LineWindow::Clock::now()));
}

void ToolSink::ShowAllLines() {
  std::lock_guard<std::mutex> hold(m_countLock);
  Print(m_window.All());
}

void ToolSink::Forwarded(uint32_t code, const uint8_t* payload, size_t payloadSize) {
  ScanEventRecord event;
  DecodeScanEvent(payload, payloadSize, event);
  Result(code, event);
  // Applies to the codes in options.forward when the sink was built. These lines skip the window,
  // so one can appear before the held result line of the same object.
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
    // Equality makes each option fire at a single object: with pause at 2 and stop at 5, the
    // second object pauses and the fifth stops. Zero turns an option off, and the stop wins when
    // both name the same object.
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
  // Waiting releases m_lock, so the main loop can take the request and call RequestDone. After ten
  // seconds the scan goes on regardless, so a main loop that does not respond cannot block it
  // forever.
  m_wake.wait_for(hold, std::chrono::seconds(10), [&] { return m_request == None; });
}

bool ToolSink::Answer(uint32_t code, const uint8_t* payload, size_t payloadSize,
                      std::vector<uint8_t>& reply) {
  ScanQuestion question;
  const bool ours = DecodeScanQuestion(payload, payloadSize, question);
  const uint32_t action = m_options.answer;
  std::vector<uint8_t> answer = EncodeScanAnswer(action);
  ScanByteWriter out;
  // The reply has the layout of a command: the request's own code, the length of the answer, then
  // the answer.
  out.U32(code);
  out.U32(uint32_t(answer.size()));
  out.Bytes(answer.data(), answer.size());
  reply = out.Result();
  // "Asking: delete PATH (NAME)? (answer: skip)"; a request of another kind by its name.
  std::string line = std::string("Asking: ") + RequestCodeName(code);
  if (ours) {
    line = std::string("Asking: ") + (question.question == SCAN_QUESTION_DELETE ? "delete " : "disinfect ") +
           SafeText(question.path) + " (" + SafeText(question.detection) + ")?";
  }
  {
    // In walk order with the lines of its object.
    std::lock_guard<std::mutex> hold(m_countLock);
    // A request that is not a scan question has no path. Its empty path normally matches no root,
    // so while held it sorts behind the lines of objects under the roots.
    Show(ours ? question.path : std::u16string(), LineWindow::Other, line + " (answer: " + ActionName(action) + ")");
  }
  // Test option: something happens between the read and the action.
  if (ours && question.question == SCAN_QUESTION_DELETE && !m_options.beforeAction.empty()) {
    // Flushes the output streams first, so that text already printed comes before whatever the
    // command prints.
    fflush(nullptr);
    // Blocks until the command ends. The component gets its answer only when this function
    // returns, so the command's effect comes before the action. A failure is reported but does not
    // change the answer.
    const int status = std::system(m_options.beforeAction.c_str());
    if (status != 0) m_console.ErrorLine("qvondem-host: --before-action command failed");
  }
  m_log.Reply(reply.data(), reply.size());
  return true;
}
