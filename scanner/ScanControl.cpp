#include "scanner/ScanControl.h"

#include <algorithm>

bool ScanControl::Running() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_running;
}

void ScanControl::BeginRun() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_running = true;
  m_stop = false;
  m_pause = false;
  m_runStarted = false;
  m_runDone = false;
  UpdateAttention();
}

void ScanControl::RunStarted() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_runStarted = true;
  }
  m_runState.notify_all();
}

void ScanControl::WaitRunStarted() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_runState.wait(hold, [&] { return m_runStarted; });
}

void ScanControl::RunEnded() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_running = false;
  m_runDone = true;
  // Notified under the lock: the job may be destroyed as soon as a waiter
  // sees the run done.
  m_runState.notify_all();
}

void ScanControl::WaitRunEnded() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_runState.wait(hold, [&] { return m_runDone; });
}

bool ScanControl::RequestStop() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running) return false;
    m_stop = true;
    UpdateAttention();
    WakeControl();
  }
  m_scanWake.notify_all();
  return true;
}

bool ScanControl::RequestPause() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running || m_stop) return false;
    m_pause = true;
    UpdateAttention();
    WakeControl();
  }
  m_scanWake.notify_all();  // a scan thread's delay after an object ends
  return true;
}

bool ScanControl::RequestResume() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running || m_stop) return false;
    m_pause = false;
    UpdateAttention();
    WakeControl();
  }
  m_scanWake.notify_all();
  return true;
}

void ScanControl::Abandon() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_abandon = true;
    m_stop = true;
    UpdateAttention();
    WakeControl();
  }
  m_scanWake.notify_all();
}

void ScanControl::PrepareRun(size_t scanThreads) {
  std::lock_guard<std::mutex> hold(m_lock);
  const size_t entries = std::min(kFeedMaxEntries, std::max(kFeedMinEntries, scanThreads * kFeedEntriesPerThread));
  m_feed.Reset(entries, kFeedMaxBytes, kFeedMaxFolders);
  m_feedFull = false;
  m_feedEnded = false;
  m_unbegun.store(0, std::memory_order_relaxed);
  m_scanning = 0;
  m_halted = 0;
  m_idle = 0;
  m_wakesSent = 0;
  m_gate = false;
  m_liveThreads = scanThreads;
  m_threadsCounted = scanThreads;
  UpdateAttention();
}

void ScanControl::ScanThreadsStarted(size_t started) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Those that started may already have ended: only the missing ones are taken off.
  if (started < m_threadsCounted) m_liveThreads -= m_threadsCounted - started;
  m_threadsCounted = started;
}

bool ScanControl::WakeScanThreadWanted() {
  if (m_idle <= m_wakesSent || m_feed.Empty()) return false;
  // While other threads scan, they take what is queued as they finish: an
  // idle one is woken only once a batch waits, or when the walk waits for
  // room, so that a walk slower than the scan threads costs one wake-up per
  // batch and not one per entry.
  if (m_scanning > 0 && m_feed.Size() < kWakeBatch && !m_feedFull) return false;
  ++m_wakesSent;
  return true;
}

void ScanControl::WakeControl() {
  if (m_controlWaits) m_controlWake.notify_one();
}

void ScanControl::UpdateAttention() {
  m_attention.store(m_stop || m_pause || m_gate, std::memory_order_release);
}

void ScanControl::ControlSleep(std::unique_lock<std::mutex>& hold, Steps& steps,
                               std::chrono::steady_clock::time_point until) {
  // The walk waits: what it has queued goes to idle scan threads now, batch or not.
  size_t wakes = 0;
  while (m_idle > m_wakesSent + wakes && wakes < m_feed.Size()) ++wakes;
  if (wakes > 0 && !m_gate && !m_pause) {
    m_wakesSent += wakes;
    for (size_t i = 0; i < wakes; ++i) m_scanWake.notify_one();
  }
  m_controlWaits = true;
  m_controlWake.wait_until(hold, until);
  m_controlWaits = false;
  hold.unlock();
  steps.PostStatisticsIfDue();
  hold.lock();
}

template <class Ready>
bool ScanControl::ControlWait(std::unique_lock<std::mutex>& hold, Steps& steps, Ready ready,
                              bool untilStop) {
  for (;;) {
    if (untilStop && m_stop) return false;
    if (ready()) return true;
    if (m_pause && !m_stop) {
      if (!PauseHandshake(hold, steps) && untilStop) return false;
      continue;
    }
    ControlSleep(hold, steps, steps.NextStatistics());
  }
}

// Called with m_lock held and a pause asked: halts the scan threads, posts
// "paused", waits for the resume, posts "resumed" and lets them go on. False
// when a stop ended the pause.
bool ScanControl::PauseHandshake(std::unique_lock<std::mutex>& hold, Steps& steps) {
  m_gate = true;
  UpdateAttention();
  while (m_halted < m_scanning && m_pause && !m_stop) ControlSleep(hold, steps, steps.NextStatistics());
  if (!m_pause || m_stop) {
    // Resumed (or stopped) before every thread had halted: no pause to report.
    m_gate = false;
    UpdateAttention();
    hold.unlock();
    m_scanWake.notify_all();
    hold.lock();
    return !m_stop;
  }
  hold.unlock();
  steps.Paused();
  hold.lock();
  while (m_pause && !m_stop) ControlSleep(hold, steps, steps.NextStatistics());
  if (m_stop) {
    hold.unlock();
    steps.PauseOver(false);
    hold.lock();
    m_gate = false;
    UpdateAttention();
    hold.unlock();
    m_scanWake.notify_all();
    hold.lock();
    return false;
  }
  hold.unlock();
  steps.PauseOver(true);
  hold.lock();
  m_gate = false;
  UpdateAttention();
  hold.unlock();
  m_scanWake.notify_all();
  hold.lock();
  return !m_stop;
}

bool ScanControl::Checkpoint(Steps& steps) {
  if (!m_attention.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> hold(m_lock);
  while (m_pause && !m_stop) PauseHandshake(hold, steps);
  return !m_stop;
}

bool ScanControl::WaitAllBegun(Steps& steps) {
  if (!FlushHanded(steps)) return false;
  std::unique_lock<std::mutex> hold(m_lock);
  return ControlWait(hold, steps, [&] { return m_unbegun.load(std::memory_order_acquire) == 0; }, true);
}

bool ScanControl::Hand(Work&& work, Steps& steps) {
  if (StopAsked()) return false;
  m_handBatch.push_back(std::move(work));
  if (m_handBatch.size() < kHandBatch) return true;
  return FlushHanded(steps);
}

bool ScanControl::FlushHanded(Steps& steps) {
  if (m_handBatch.empty()) return !StopAsked();
  bool wake = false;
  {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!ControlWait(hold, steps, [&] { return !m_feedFull; }, true)) {
      m_handBatch.clear();
      return false;
    }
    for (Work& work : m_handBatch) m_feed.Push(std::move(work));
    m_unbegun.fetch_add(m_handBatch.size(), std::memory_order_relaxed);
    m_handBatch.clear();
    if (m_feed.Full()) m_feedFull = true;
    wake = WakeScanThreadWanted();
  }
  if (wake) m_scanWake.notify_one();
  return true;
}

void ScanControl::FeedEnded() {
  m_handBatch.clear();  // what a stop left unhanded
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_feedEnded = true;
  }
  m_scanWake.notify_all();
}

void ScanControl::WaitScanThreadsEnded(Steps& steps) {
  std::unique_lock<std::mutex> hold(m_lock);
  ControlWait(hold, steps, [&] { return m_liveThreads == 0; }, false);
}

void ScanControl::ControlDelay(uint32_t ms, Steps& steps) {
  if (ms == 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> hold(m_lock);
  while (!m_stop && !m_pause && std::chrono::steady_clock::now() < until) {
    ControlSleep(hold, steps, std::min(until, steps.NextStatistics()));
  }
}

bool ScanControl::TakeNext(Taken& taken, Work& work, bool finishedOne) {
  // What the finished entry held is let go of outside the lock.
  work = Work();
  // More of the entries taken at once: the thread is still counted as holding
  // one, so a pause or a stop asked meanwhile is served at the lock below.
  if (finishedOne && !taken.Empty() && !m_attention.load(std::memory_order_acquire)) {
    work = taken.Pop();
    return true;
  }
  taken.Restart();
  std::unique_lock<std::mutex> hold(m_lock);
  if (finishedOne) {
    --m_scanning;
    if (m_gate) WakeControl();  // the pause may now be complete
  }
  for (;;) {
    if (m_stop) {
      taken.Clear();
      return false;
    }
    if ((!taken.Empty() || !m_feed.Empty()) && !m_gate && !m_pause) break;
    if (m_feedEnded && m_feed.Empty() && taken.Empty()) return false;
    ++m_idle;
    m_scanWake.wait(hold);
    --m_idle;
    if (m_wakesSent > 0) --m_wakesSent;
  }
  ++m_scanning;
  if (!taken.Empty()) {
    work = taken.Pop();
  } else {
    work = m_feed.Pop();
    // While the feed holds more than every thread's share, more of the same
    // folder's entries come along, so that the next ones need no lock.
    const size_t share = m_feed.Size() / std::max<size_t>(1, m_threadsCounted);
    const HeldFolder* folder = work.entry.holder.get();
    for (size_t more = std::min(kTakeBatch - 1, share);
         more > 0 && folder != nullptr && m_feed.FrontHolder() == folder; --more) {
      taken.Push(m_feed.Pop());
    }
  }
  if (m_feedFull && m_feed.Drained()) {
    m_feedFull = false;
    WakeControl();
  }
  // Entries enough for another idle thread too.
  if (WakeScanThreadWanted()) {
    hold.unlock();
    m_scanWake.notify_one();
  }
  return true;
}

void ScanControl::GiveBack(Taken& taken) {
  if (taken.Empty()) return;
  size_t wakes = 0;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    taken.GiveBackTo(m_feed);
    if (!m_gate && !m_pause) {
      while (m_idle > m_wakesSent + wakes && wakes < m_feed.Size()) ++wakes;
      m_wakesSent += wakes;
    }
  }
  for (size_t i = 0; i < wakes; ++i) m_scanWake.notify_one();
}

void ScanControl::Begun() {
  // Counted without the lock; the last one takes it, so that the control
  // thread either sees the count at 0 or is waiting when it is woken.
  if (m_unbegun.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard<std::mutex> hold(m_lock);
  WakeControl();
}

bool ScanControl::ScanCheckpoint() {
  if (!m_attention.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> hold(m_lock);
  if (m_stop) return false;
  if (!m_pause && !m_gate) return true;
  ++m_halted;
  WakeControl();
  m_scanWake.wait(hold, [&] { return m_stop || (!m_pause && !m_gate); });
  --m_halted;
  return !m_stop;
}

void ScanControl::ScanDelay(uint32_t ms) {
  if (ms == 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> hold(m_lock);
  m_scanWake.wait_until(hold, until, [&] { return m_stop || m_pause; });
}

void ScanControl::ScanThreadEnded() {
  std::lock_guard<std::mutex> hold(m_lock);
  --m_liveThreads;
  if (m_liveThreads == 0) WakeControl();
}
