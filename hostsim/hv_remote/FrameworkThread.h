// A framework thread: runs the jobs posted to it one after another, in
// posting order. A job may also run in place on a thread that works for the
// same framework object (RunInPlace); it then counts as this thread's job: it
// waits for every job posted before it, and no other job starts until it ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace hvsim {

class FrameworkThread {
 public:
  FrameworkThread();
  // Stops the thread (see Stop).
  ~FrameworkThread();
  FrameworkThread(const FrameworkThread&) = delete;
  FrameworkThread& operator=(const FrameworkThread&) = delete;

  // Queues a job; false when the thread has been stopped.
  bool Post(std::function<void()> job);
  // Runs a job on the thread and waits for it. On the thread itself the job
  // runs at once. False (and the job not run) when the thread has stopped.
  bool Run(const std::function<void()>& job);
  // Runs a job on the calling thread as one of this thread's own: once every
  // job queued here has run, and with no other job beside it; jobs posted
  // while it runs wait for it. For a thread that belongs to the same framework
  // object (a scan task's scan thread), so that its messages cost no thread
  // hand-off. False (and the job not run) when the thread has stopped.
  bool RunInPlace(const std::function<void()>& job);
  // Waits until every job posted so far has run.
  void WaitIdle();
  // Runs what is queued, then ends the thread. Called on the thread itself it
  // lets the thread end by itself once the current job returns.
  void Stop();

  // True on the thread itself and on a thread running one of its jobs in place.
  bool IsCurrent() const;

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool busy = false;      // a job runs, here or in place
    bool started = false;   // the loop has begun
    bool finished = false;  // the loop has returned
    std::condition_variable lifecycle;
    std::thread::id id;
  };
  static void Loop(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
};

}  // namespace hvsim
