// The host side of a scan run: what the tool does with each state, event,
// question and statistics block the component sends (the FOUND and ERROR
// lines, the counts, the answers), and what it tells the run loop to do.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hostsim/RGClientDll/RGCHost.h"
#include "protocol/ScanMessages.h"
#include "tools/qvondem-host/CommandLine.h"
#include "tools/qvondem-host/Console.h"
#include "tools/qvondem-host/HostLog.h"
#include "tools/qvondem-host/LineWindow.h"
#include "tools/qvondem-host/Progress.h"
#include "tools/qvondem-host/ScanResults.h"
#include "tools/qvondem-host/WalkOrder.h"

// What the host saw of the scan's objects, counted from the events.
struct EventCounts {
  uint32_t found = 0;
  uint32_t errors = 0;
  uint32_t deleted = 0;
  uint32_t quarantined = 0;
  uint32_t actionsFailed = 0;
};

// The terminal's object lines come out in walk order through a window
// (LineWindow.h): none is held longer than this, plus the main loop's tick of
// 50 ms, nor are more than kObjectLinesHeld lines or kObjectLineBytesHeld
// bytes held at once (the lines of half a second of a fast scan with OK
// lines fit; long paths meet the byte bound first).
const int kObjectLineHoldMs = 500;
const size_t kObjectLinesHeld = 10000;
const size_t kObjectLineBytesHeld = 4u << 20;

// Adds to `forward` (once each) the events the tool asks for: the detections,
// errors and objects not processed of the threat table, what became of each
// detection, the clean files when their OK lines are printed, and the objects
// begun with -v.
void AddShownEvents(std::vector<uint32_t>& forward, const ScanOptions& options);

// The host side of the run: records and prints what the instance sends,
// answers its questions, and tells the main thread what to do next.
class ToolSink : public RGCHostSink {
 public:
  ToolSink(const ScanOptions& options, HostLog& log, Console& console, ScanResults& results)
      : m_options(options), m_log(log), m_console(console), m_results(results) {
    m_printed = options.forward;
  }

  void OnStatus(RGCTaskInstance*, unsigned long state) override;

  bool OnCustomCommand(RGCTaskInstance*, const uint8_t* buffer, unsigned long size, unsigned long,
                       std::vector<uint8_t>& reply) override;

  void OnStatistics(RGCTaskInstance*, const uint8_t* buffer, unsigned long size) override;

  // The object lines go out in walk order through a window that holds each
  // one at most `hold` and no more than `most` lines or `mostBytes` bytes at
  // once (LineWindow.h).
  // Without it they go out as they come.
  void ShowInWalkOrder(WalkOrder order, std::chrono::milliseconds hold, size_t most, size_t mostBytes) {
    std::lock_guard<std::mutex> guard(m_countLock);
    m_order = std::move(order);
    m_window = LineWindow(hold, most, mostBytes);
  }
  // The main loop's tick: the object lines whose time is up go out.
  void ShowDueLines();
  // Every object line held goes out (the scan is over).
  void ShowAllLines();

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
  void DrawProgress(const ScanStatistics& stats);

  bool Printed(uint32_t code) const {
    return std::find(m_printed.begin(), m_printed.end(), code) != m_printed.end();
  }

  // The lines scripts parse, as clamscan writes them: detections on standard
  // output, objects that could not be scanned on standard error.
  void Result(uint32_t code, const ScanEventRecord& event);

  // Called with m_countLock held: an object line, through the window.
  void Show(const std::u16string& path, LineWindow::Stream stream, const std::string& text);
  void Print(const std::vector<LineWindow::Line>& lines);

  void Forwarded(uint32_t code, const uint8_t* payload, size_t payloadSize);

  bool Answer(uint32_t code, const uint8_t* payload, size_t payloadSize, std::vector<uint8_t>& reply);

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
  WalkOrder m_order;                      // guarded by m_countLock
  LineWindow m_window{LineWindow::Clock::duration::zero(), 0};  // guarded by m_countLock
  ScanStatistics m_stats;
  ScanningTime m_scanningTime;  // guarded by m_lock
  ScanRate m_rate;              // guarded by m_lock
  bool m_haveStats = false;
};
