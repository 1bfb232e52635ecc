// The scan job: what the framework's scan task object (59000) does when
// it is started with settings it recognises (ScanSettings.h). It reports
// through a ScanMessagePoster exactly what the task would post to the
// receivers registered for it: task events, object events, statistics and
// user questions (layouts in ScanMessages.h).
//
// Threads: with one scan thread (ScanSettings::threads 1), the scan's own
// thread walks and scans, and every message goes through the task's framework
// thread one at a time. With N > 1, that thread walks the roots and hands each
// entry to one of N scan threads, posting the task events and the statistics
// itself. A scan thread posts every event of the objects it scans,
// in order, and asks its questions itself, waiting for the answer while the
// other scan threads go on; the events of different objects interleave. At
// most N entries wait for a scan thread, so the walk stays a step ahead.
// The engine (engines/ScanEngine.h) is made once per Start and shared by all
// scan threads.
//
// Control calls act at once: Stop, Pause and Resume set a request that the
// threads take at their next step (between objects, between 64 KiB blocks or
// archive members of a file, during the pause after an object). "Paused" is
// posted once every scan thread has come to a halt, "resumed" before any goes
// on, "task stopped" once all have ended. Reload takes new options at once and
// replaces the roots not yet begun with those of the new list not yet begun;
// the engine and the thread count stay those of the Start.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"

#include "scanner/FolderWalk.h"
#include "scanner/engines/ScanEngine.h"

class ScanEngine;
struct EngineVerdict;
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
  SCAN_E_ENGINE = -0x5C04,        // the engine or its signature database cannot be used
};

class ScanJob {
 public:
  explicit ScanJob(ScanMessagePoster& poster);
  // A scan still running is ended without further messages, and its thread
  // is waited for.
  ~ScanJob();
  ScanJob(const ScanJob&) = delete;
  ScanJob& operator=(const ScanJob&) = delete;

  int32_t Start(const void* data, uint32_t size);
  int32_t Stop();
  int32_t Pause();
  int32_t Resume();
  int32_t Reload(const void* data, uint32_t size);

  bool Running() const;
  // Waits until the scan's threads have posted their last message and ended.
  void Join();

  // The engine of the last Start: its name and signature count ("libclamav
  // 1.4.6, 2 signatures"), or why it could not be made (Start then failed
  // with SCAN_E_ENGINE). Empty before the first Start.
  std::string EngineText() const;
  // The engine of the last Start in parts: false when none was made.
  bool EngineParts(std::string& name, std::string& version, uint32_t& signatures) const;
  std::string EngineError() const;
  // The signatures of the last Start's engine: count, version, build time.
  DatabaseInfo EngineDatabase() const;

  // True on a scan thread of any scan job: a poster delivers the messages
  // of such a thread on the thread itself.
  static bool OnScanThread();

 private:
  // One walk entry on its way to a scan thread.
  struct Work {
    WalkEntry entry;
    std::string root;
  };
  // What a scan thread knows of the object it scans.
  struct Object {
    uint32_t number = 0;
    std::shared_ptr<const ScanSettings> options;
  };
  class Progress;

  void Run();
  bool NextRoot(std::string& root);
  bool WalkRoot(const std::string& root);
  bool Hand(Work work);
  void ScanThread();
  bool ScanEntry(const Work& work);
  bool ScanFile(const Work& work, Object& object);
  bool Report(const Object& object, const ScannedFile& place, const std::u16string& text,
              const EngineVerdict& verdict);
  bool HandleDetection(const Object& object, const ScannedFile& place, const std::u16string& text,
                       uint32_t signatureId, const std::string& name);
  void Delete(const Object& object, const ScannedFile& place, const std::u16string& text);
  void Quarantine(const Object& object, const ScannedFile& place, const std::u16string& text);

  // The control thread's step: options of a reload, statistics when due, a
  // pause (waiting for the scan threads to halt, posting "paused", waiting,
  // posting "resumed"). False once a stop is asked.
  bool Checkpoint();
  // The control thread waits for `ready` (under m_lock), taking its steps
  // meanwhile. False when a stop came first and `untilStop` is set.
  template <class Ready> bool ControlWait(Ready ready, bool untilStop);
  bool PauseHandshake(std::unique_lock<std::mutex>& hold);
  // A scan thread's step: waits out a pause; false once a stop is asked.
  bool ScanCheckpoint();
  // Waits `ms` (the pause after an object) on a scan thread.
  void Delay(uint32_t ms);
  void PostStatisticsIfDue();
  void PostStatistics(uint32_t extraFlags);
  void PostTaskEvent(uint32_t code);
  void PostObjectEvent(const Object& object, uint32_t code, uint32_t kind,
                       const std::u16string& path, bool detail = false, uint32_t detailValue = 0,
                       const std::u16string& detailText = std::u16string());
  Object UnbegunObject();
  // The first event of an object: numbers it and lets the walk hand on one more.
  void BeginObject(Object& object, uint32_t code, uint32_t kind, const std::u16string& path,
                   bool detail = false, uint32_t detailValue = 0,
                   const std::u16string& detailText = std::u16string());
  void Send(uint32_t msgId, const std::vector<uint8_t>& buffer);
  bool StopAsked();
  bool Abandoned();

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
  std::unique_ptr<ScanEngine> m_engine;  // made by Start, used by the scan threads
  std::string m_engineText;
  std::string m_engineError;
  std::string m_engineName;     // the engine's name without its version
  std::string m_engineVersion;  // empty when it has none of its own
  uint32_t m_engineSignatures = 0;
  DatabaseInfo m_engineDatabase;

  // The hand-off from the walk to the scan threads, under m_lock.
  std::deque<Work> m_work;
  size_t m_unbegun = 0;       // handed entries whose first event is not yet posted
  size_t m_scanThreads = 1;
  bool m_inline = true;       // one scan thread: the control thread scans itself
  size_t m_scanning = 0;      // scan threads holding an entry
  size_t m_halted = 0;        // of those, the ones waiting out a pause
  size_t m_liveThreads = 0;   // scan threads not yet ended
  bool m_walkDone = false;
  bool m_pauseGate = false;   // "paused" is posted or about to be: nothing starts
  std::shared_ptr<const ScanSettings> m_live;  // the options in force, for the scan threads
  std::vector<std::thread> m_threads;

  // Statistics and object numbers, from every thread.
  std::mutex m_statsLock;
  ScanStatistics m_stats;
  uint32_t m_begun = 0;

  // Owned by the control thread.
  ScanSettings m_options;
  bool m_paused = false;
  std::chrono::steady_clock::time_point m_startTime;
  std::chrono::steady_clock::time_point m_nextStatistics;
};
