// The simulated scan: what the framework's scan task object (59000) does when
// it is started with settings it recognises (ScanSettings.h). The scan runs on
// a thread of its own and reports through a ScanMessagePoster exactly what the
// task would post to the receivers registered for it: task events, object
// events, statistics and user questions (layouts in ScanMessages.h).
//
// Control calls act at once: Stop, Pause and Resume set a request that the
// scan thread takes at its next step (between objects, between 64 KiB blocks
// of a file, during the pause after an object) and answers with its event
// ("task stopped", "paused", "resumed"). Reload takes new options at once and
// replaces the roots not yet begun with those of the new list not yet begun.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/hv_remote/ScanMessages.h"
#include "hostsim/hv_remote/ScanSettings.h"

struct WalkEntry;
struct ScannedFile;

// Where the scan's messages go. Both calls return once the message has been
// delivered (and, for a question, answered).
class ScanMessagePoster {
 public:
  virtual ~ScanMessagePoster() = default;
  // A message with a byte buffer: SCAN_MSG_EVENT or SCAN_MSG_STATISTICS.
  virtual void Post(uint32_t msgId, const std::vector<uint8_t>& buffer) = 0;
  // A user request: a request buffer object holding `question` goes with
  // message `msgId`; the result is the object's content afterwards.
  virtual std::vector<uint8_t> Ask(uint32_t msgId, const std::vector<uint8_t>& question) = 0;
};

// Results of the control calls; negative is failure, as for every framework call.
enum : int32_t {
  SCAN_OK = 0,
  SCAN_E_BAD_SETTINGS = -0x5C01,  // the data is not complete scan settings
  SCAN_E_BUSY = -0x5C02,          // Start while a scan is running
  SCAN_E_NOT_RUNNING = -0x5C03,   // Stop, Pause or Resume without a running scan
};

class ScanSimulation {
 public:
  explicit ScanSimulation(ScanMessagePoster& poster);
  // A scan still running is ended without further messages, and its thread
  // is waited for.
  ~ScanSimulation();
  ScanSimulation(const ScanSimulation&) = delete;
  ScanSimulation& operator=(const ScanSimulation&) = delete;

  int32_t Start(const void* data, uint32_t size);
  int32_t Stop();
  int32_t Pause();
  int32_t Resume();
  int32_t Reload(const void* data, uint32_t size);

  bool Running() const;
  // Waits until the scan thread has posted its last message and ended.
  void Join();

 private:
  void Run();
  bool NextRoot(std::string& root);
  void ScanRoot(const std::string& root);
  bool ScanEntry(const WalkEntry& entry);
  bool ScanFile(const std::filesystem::path& path);
  bool HandleDetection(const ScannedFile& place, const std::u16string& text,
                       uint32_t signatureId, const char* name);
  void Delete(const ScannedFile& place, const std::u16string& text);
  void Quarantine(const ScannedFile& place, const std::u16string& text);

  // Takes pending requests: options of a reload, statistics when due, a pause
  // (posting "paused", waiting, posting "resumed"). False once a stop is asked.
  bool Checkpoint();
  // Waits `ms` (the pause after an object), posting statistics when due.
  void Delay(uint32_t ms);
  void PostStatisticsIfDue();
  void PostStatistics(uint32_t extraFlags);
  void PostTaskEvent(uint32_t code);
  void PostObjectEvent(uint32_t code, uint32_t kind, const std::u16string& path,
                       bool detail = false, uint32_t detailValue = 0,
                       const std::u16string& detailText = std::u16string());
  void Send(uint32_t msgId, const std::vector<uint8_t>& buffer);
  bool StopAsked();

  ScanMessagePoster& m_poster;

  mutable std::mutex m_lock;  // guards the requests, the settings and the root queue
  std::condition_variable m_wake;
  std::thread m_thread;
  // The scan thread's own progress, for Start and Join (see Join).
  std::condition_variable m_threadState;
  bool m_threadStarted = false;
  bool m_threadDone = false;
  bool m_running = false;
  bool m_stopRequested = false;
  bool m_pauseRequested = false;
  bool m_abandon = false;  // the task object is going away: post nothing more
  bool m_reloadPending = false;
  ScanSettings m_settings;         // the options in force
  ScanSettings m_pendingSettings;  // taken at the next checkpoint
  std::deque<std::string> m_rootQueue;
  std::set<std::string> m_rootsBegun;

  // Owned by the scan thread.
  ScanSettings m_options;
  ScanStatistics m_stats;
  std::filesystem::path m_root;  // the root being walked
  uint32_t m_begun = 0;
  bool m_paused = false;
  std::chrono::steady_clock::time_point m_startTime;
  std::chrono::steady_clock::time_point m_nextStatistics;
};
