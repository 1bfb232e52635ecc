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
// other scan threads go on; the events of different objects interleave. The
// walk stays ahead of the scan threads by a bounded feed (WalkFeed.h); the
// hand-off and the pause/stop handshake are ScanControl's (ScanControl.h).
// The engine (engines/ScanEngine.h) is made once per Start and shared by all
// scan threads (EngineSlot.h).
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

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"

#include "scanner/EngineSlot.h"
#include "scanner/FolderWalk.h"
#include "scanner/ReadsInFlight.h"
#include "scanner/ScanControl.h"
#include "scanner/WalkFeed.h"
#include "scanner/engines/ScanEngine.h"
#include "scancache/ScanCache.h"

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

class ScanJob : private ScanControl::Steps {
 public:
  explicit ScanJob(ScanMessagePoster& poster);
  // A scan still running is ended without further messages, and its thread
  // is waited for.
  ~ScanJob() override;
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
  // The files the scan threads are reading now (UTF-8 paths): after a stop,
  // those still there are reads that have not returned.
  std::vector<std::string> ObjectsBeingRead() const { return m_reading.List(); }
  // The signatures of the last Start's engine: count, version, build time.
  DatabaseInfo EngineDatabase() const;
  // The scan threads of the last Start's scan: the count the settings ask for
  // once Start has returned, then the count the system gave (1: the control
  // thread scans alone). 0 before the first Start.
  uint32_t ScanThreads() const { return m_scanThreadsRan.load(); }
  // The engine and the scan threads of the last Start in one piece, as hosts
  // are told of them.
  EngineReport EngineDescription() const;

  // True on a scan thread of any scan job: a poster delivers the messages
  // of such a thread on the thread itself.
  static bool OnScanThread();

  // The options in force as one thread of the job last took them.
  struct LiveOptions {
    uint64_t version = 0;
    std::shared_ptr<const ScanSettings> options;
  };

 private:
  // What a scan thread knows of the object it scans.
  // `options`: the thread's own live options, valid until the thread
  // begins its next object.
  struct Object {
    uint32_t number = 0;
    const ScanSettings* options = nullptr;
  };
  class Progress;

  void Run();
  // Starts the scan threads of a run; false when none could be started.
  bool StartScanThreads(size_t count);
  bool NextRoot(std::string& root);
  bool WalkRoot(const std::string& root);
  void ScanThread();
  bool ScanEntry(const Work& work);
  bool ScanFile(const Work& work, Object& object);
  // Opens the cache the settings name, for the run that begins.
  void OpenCache();
  // Whether the cache may serve or keep a verdict under `options` (a reload
  // may have changed a size limit since it was opened).
  bool CacheFits(const ScanSettings& options) const;
  bool Report(const Object& object, ScannedFile& place, const std::u16string& text,
              const EngineVerdict& verdict);
  bool HandleDetection(const Object& object, ScannedFile& place, const std::u16string& text,
                       uint32_t signatureId, const std::string& name);
  void Delete(const Object& object, const ScannedFile& place, const std::u16string& text);
  void Quarantine(const Object& object, const ScannedFile& place, const std::u16string& text);
  void Copy(const Object& object, const ScannedFile& place, const std::u16string& text);

  // The control thread's step: options of a reload, statistics when due, a
  // pause (waiting for the scan threads to halt, posting "paused", waiting,
  // posting "resumed"). False once a stop is asked.
  bool Checkpoint();
  // A scan thread's step: waits out a pause; false once a stop is asked.
  bool ScanCheckpoint();
  // Before a scan thread waits for anything but the feed (an answer, the
  // pause after an object): the entries it took and has not begun go back
  // to the other threads.
  void BeforeWaiting();
  // Waits `ms` (the pause after an object) on a scan thread.
  void Delay(uint32_t ms);
  // ScanControl::Steps: what the control thread does while it waits.
  std::chrono::steady_clock::time_point NextStatistics() const override;
  void PostStatisticsIfDue() override;
  void Paused() override;
  void PauseOver(bool resumed) override;
  void PostStatistics(uint32_t extraFlags);
  void PostTaskEvent(uint32_t code);
  void PostObjectEvent(const Object& object, uint32_t code, uint32_t kind,
                       const std::u16string& path, bool detail = false, uint32_t detailValue = 0,
                       const std::u16string& detailText = std::u16string());
  Object UnbegunObject();
  // The options in force, as this thread last took them (a lock only when a
  // reload has changed them since).
  const ScanSettings* LiveOptionsOfThisThread();
  // The first event of an object: numbers it and lets the walk hand on one more.
  void BeginObject(Object& object, uint32_t code, uint32_t kind, const std::u16string& path,
                   bool detail = false, uint32_t detailValue = 0,
                   const std::u16string& detailText = std::u16string());
  void Send(uint32_t msgId, const std::vector<uint8_t>& buffer);
  bool StopAsked();
  bool Abandoned();

  ScanMessagePoster& m_poster;
  ScanControl m_control;  // the requests, the hand-off and the pause/stop handshake
  EngineSlot m_engine;    // made by Start, used by the scan threads
  ScanCache m_cache;      // clean verdicts of earlier scans (ScanSettings::cacheFile)
  // The size limits the cache was opened under (set before the scan threads start).
  uint64_t m_cacheMaxFileSize = 0;
  uint64_t m_cacheMaxScanSize = 0;
  std::chrono::system_clock::time_point m_began;  // when the last Start was asked
  std::thread m_thread;   // the control thread: walks, hands on, posts the task events
  std::vector<std::thread> m_threads;  // the scan threads of the run
  std::atomic<uint32_t> m_scanThreadsRan{0};  // see ScanThreads
  bool m_inline = true;   // one scan thread: the control thread scans itself

  // The options and the roots, as Start and Reload set them.
  mutable std::mutex m_optionsLock;
  std::atomic<bool> m_reloadPending{false};  // written under m_optionsLock
  ScanSettings m_settings;         // the options in force
  ScanSettings m_pendingSettings;  // taken at the next checkpoint
  std::deque<std::string> m_rootQueue;
  std::set<std::string> m_rootsBegun;
  std::shared_ptr<const ScanSettings> m_live;  // the options in force, for the scan threads
  std::atomic<uint64_t> m_liveVersion{0};      // m_live's version, written under m_optionsLock

  // Statistics and object numbers, from every thread.
  std::mutex m_statsLock;
  ScanStatistics m_stats;
  std::atomic<uint32_t> m_begun{0};     // objects numbered so far
  std::atomic<uint32_t> m_infected{0};  // m_stats.infected, read without the lock
  ReadsInFlight m_reading;

  // Owned by the control thread.
  ScanSettings m_options;
  bool m_paused = false;
  std::chrono::steady_clock::time_point m_startTime;
  std::chrono::steady_clock::time_point m_nextStatistics;
};
