// The control of one scan job's run: the requests of the control calls (stop,
// pause, resume, abandon), the hand-off of walk entries to the scan threads,
// and the pause/stop handshake between the control thread (which walks and
// posts the task events) and the scan threads.
//
// Wake-ups: the control thread and the scan threads wait on two separate
// condition variables. The walk queues its entries in batches of
// kHandBatch, under one lock each; a batch wakes one idle scan thread, and a
// scan thread that takes an entry wakes one more while a batch is still
// queued, so that as many threads run as the backlog needs. While the feed
// holds more than every thread's share, a scan thread takes up to
// kTakeBatch entries of one folder at once and begins the others of them
// without the lock, one after the other, as long as no stop or pause is
// under way: with an engine of a few microseconds a file, one lock per entry
// was what the threads queued on. The walk is woken once the feed has drained to half (WalkFeed.h), once every handed
// entry has begun, once the scan threads have all ended, and at each step
// of a pause. Engines are never called under the lock, and a scan thread's
// checkpoint between blocks takes it only while a stop, a pause or its
// handshake is under way.
//
// The handshake: "paused" is posted once every scan thread holding an entry
// has come to a halt at a checkpoint, and nothing starts while it is posted or
// about to be; "resumed" is posted before any of them goes on. After a stop, a
// scan thread takes no further entry; the one it holds ends at its next
// checkpoint.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "scanner/WalkFeed.h"

class ScanControl {
 public:
  // What the control thread does while it waits: statistics when due, and
  // the task events of a pause.
  class Steps {
   public:
    virtual ~Steps() = default;
    virtual std::chrono::steady_clock::time_point NextStatistics() const = 0;
    virtual void PostStatisticsIfDue() = 0;
    // Every scan thread has halted: the task is paused.
    virtual void Paused() = 0;
    // The pause is over; `resumed` is false when a stop ended it.
    virtual void PauseOver(bool resumed) = 0;
  };

  // The bounds of the walk feed: entries per scan thread (within a floor and
  // a ceiling) and bytes.
  static constexpr size_t kFeedEntriesPerThread = 64;
  static constexpr size_t kFeedMinEntries = 256;
  static constexpr size_t kFeedMaxEntries = 16384;
  static constexpr size_t kFeedMaxBytes = size_t(8) << 20;
  // Folders the queued entries may hold open (runs of one folder's entries).
  static constexpr size_t kFeedMaxFolders = 64;
  // Queued entries that wake an idle scan thread while others scan.
  static constexpr size_t kWakeBatch = 8;
  // Entries the walk gathers before it queues them, under one lock.
  static constexpr size_t kHandBatch = 8;
  // Entries of one folder a scan thread takes at once, at the most.
  static constexpr size_t kTakeBatch = 8;

  // A scan thread's own: entries it has taken and not yet begun. They count
  // as handed, not begun, and the thread as one holding an entry.
  class Taken {
   public:
    bool Empty() const { return m_next == m_items.size(); }
    Work Pop() { return std::move(m_items[m_next++]); }
    void Push(Work work) { m_items.push_back(std::move(work)); }
    void Clear() {
      m_items.clear();
      m_next = 0;
    }
    // Room again once every entry is out.
    void Restart() {
      if (Empty()) Clear();
    }
    // What is not yet out goes back to the front of `feed`, in its order.
    void GiveBackTo(WalkFeed& feed) {
      for (size_t i = m_items.size(); i > m_next; --i) feed.PushFront(std::move(m_items[i - 1]));
      Clear();
    }

   private:
    std::vector<Work> m_items;
    size_t m_next = 0;
  };

  // The run, for Start and Join (any thread).
  bool Running() const;
  // A new run: no request is pending; the run's thread is about to start.
  void BeginRun();
  void RunStarted();
  void WaitRunStarted();
  // The run's last message is posted.
  void RunEnded();
  void WaitRunEnded();

  // The control calls (any thread). False when no scan runs (or, for pause
  // and resume, when it is stopping).
  bool RequestStop();
  bool RequestPause();
  bool RequestResume();
  // The job is going away: nothing more is posted, and the scan stops.
  void Abandon();
  bool StopAsked() const { return m_stop.load(std::memory_order_acquire); }
  bool Abandoned() const { return m_abandon.load(std::memory_order_acquire); }

  // The control thread. A run with `scanThreads` threads (0: the control
  // thread scans itself and none of the hand-off is used).
  void PrepareRun(size_t scanThreads);
  // Of the threads PrepareRun counted on, only `started` could be started.
  void ScanThreadsStarted(size_t started);
  // Serves a pause (Steps); false once a stop is asked.
  bool Checkpoint(Steps& steps);
  // Queues what was handed and waits until all of it has begun; false when a
  // stop came first.
  bool WaitAllBegun(Steps& steps);
  // Hands an entry to the scan threads: gathered, then queued with the
  // others of its batch once there is room in the feed (FlushHanded); false
  // when a stop came first.
  bool Hand(Work&& work, Steps& steps);
  // Queues what Hand gathered; WaitAllBegun does so first.
  bool FlushHanded(Steps& steps);
  // Nothing more will be handed.
  void FeedEnded();
  // Waits until every scan thread has ended (a stop does not end the wait).
  void WaitScanThreadsEnded(Steps& steps);
  // Waits `ms` (the pause after an object) on the control thread, posting
  // statistics when due; a stop or a pause request ends the wait.
  void ControlDelay(uint32_t ms, Steps& steps);

  // A scan thread. Takes the next entry, from `taken` first; `finishedOne`
  // tells that the thread has finished the one it held. False when the
  // thread is to end (what `taken` held is dropped).
  bool TakeNext(Taken& taken, Work& work, bool finishedOne);
  // The first event of a handed entry is posted.
  void Begun();
  // Before a wait of its own (a question to the user, the pause after an
  // object): the entries the thread took and has not begun go back to the
  // feed, for the other threads.
  void GiveBack(Taken& taken);
  // Between blocks of a file and before it: waits out a pause; false once a
  // stop is asked.
  bool ScanCheckpoint();
  // Waits `ms` (the pause after an object); a stop or a pause request ends it.
  void ScanDelay(uint32_t ms);
  void ScanThreadEnded();

 private:
  template <class Ready>
  bool ControlWait(std::unique_lock<std::mutex>& hold, Steps& steps, Ready ready, bool untilStop);
  bool PauseHandshake(std::unique_lock<std::mutex>& hold, Steps& steps);
  // One wait of the control thread, then its statistics when due.
  void ControlSleep(std::unique_lock<std::mutex>& hold, Steps& steps,
                    std::chrono::steady_clock::time_point until);
  // Under m_lock: whether to wake one more idle scan thread for what is
  // queued (counted as sent when true).
  bool WakeScanThreadWanted();
  // Under m_lock: wakes the control thread if it waits.
  void WakeControl();
  // Under m_lock: keeps m_attention equal to stop || pause || gate.
  void UpdateAttention();

  mutable std::mutex m_lock;
  std::condition_variable m_controlWake;  // the control thread waits here
  std::condition_variable m_scanWake;     // the scan threads wait here
  std::condition_variable m_runState;     // Start and Join wait here

  bool m_running = false;
  bool m_runStarted = false;
  bool m_runDone = false;

  // Written under m_lock, read anywhere.
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_abandon{false};
  // True while a scan thread's checkpoint must take the lock.
  std::atomic<bool> m_attention{false};
  bool m_pause = false;  // a pause is asked
  bool m_gate = false;   // "paused" is posted or about to be: nothing starts

  // The hand-off.
  std::vector<Work> m_handBatch;  // the control thread's own: handed, not yet queued
  WalkFeed m_feed;
  bool m_feedFull = false;  // the walk waits for the feed to drain
  bool m_feedEnded = false;
  std::atomic<size_t> m_unbegun{0};  // handed entries whose first event is not yet posted
  size_t m_scanning = 0;    // scan threads holding an entry
  size_t m_halted = 0;      // of those, the ones waiting out a pause
  size_t m_idle = 0;        // scan threads waiting for an entry
  size_t m_wakesSent = 0;   // of those, the ones already woken for one
  size_t m_liveThreads = 0; // scan threads not yet ended
  size_t m_threadsCounted = 0;  // the scan threads the run counts on
  bool m_controlWaits = false;
};
