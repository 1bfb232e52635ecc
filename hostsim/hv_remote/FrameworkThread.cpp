#include "hostsim/hv_remote/FrameworkThread.h"

#include "scanner/ThreadEnd.h"

namespace hvsim {
namespace {

// The thread whose job this thread is running in place, if any.
thread_local const void* t_inPlaceFor = nullptr;

}  // namespace

FrameworkThread::FrameworkThread() : m_shared(std::make_shared<Shared>()) {
  std::shared_ptr<Shared> shared = m_shared;
  std::unique_lock<std::mutex> guard(m_shared->lock);
  m_thread = std::thread(&FrameworkThread::Loop, shared);
  m_shared->id = m_thread.get_id();
  // A new Windows thread first waits for the loader lock to tell the DLLs it
  // exists. Waiting here until its loop runs means Stop never waits for a thread
  // that is still in that phase while Stop's caller holds the loader lock.
  m_shared->lifecycle.wait(guard, [&] { return m_shared->started; });
}

FrameworkThread::~FrameworkThread() { Stop(); }

// The loop owns a share of the state, so that a thread let go by Stop on
// itself never touches a destroyed object.
void FrameworkThread::Loop(std::shared_ptr<Shared> shared) {
  std::unique_lock<std::mutex> guard(shared->lock);
  shared->started = true;
  shared->lifecycle.notify_all();
  for (;;) {
    // A job running in place is this thread's job too: nothing starts beside it.
    shared->wake.wait(guard, [&] {
      return !shared->busy && (shared->stopping || !shared->jobs.empty());
    });
    if (shared->jobs.empty()) break;  // stopping, and nothing left to run
    std::function<void()> job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    shared->busy = true;
    guard.unlock();
    job();
    guard.lock();
    shared->busy = false;
    if (shared->jobs.empty()) shared->idle.notify_all();
  }
  shared->finished = true;
  shared->idle.notify_all();
  shared->lifecycle.notify_all();
}

bool FrameworkThread::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  if (m_shared->stopping) return false;
  m_shared->jobs.push_back(std::move(job));
  m_shared->wake.notify_one();
  return true;
}

bool FrameworkThread::Run(const std::function<void()>& job) {
  if (IsCurrent()) {
    job();
    return true;
  }
  struct Done {
    std::mutex lock;
    std::condition_variable signal;
    bool done = false;
  };
  std::shared_ptr<Done> done = std::make_shared<Done>();
  bool queued = Post([done, &job] {
    job();
    std::lock_guard<std::mutex> guard(done->lock);
    done->done = true;
    done->signal.notify_all();
  });
  if (!queued) return false;
  std::unique_lock<std::mutex> guard(done->lock);
  done->signal.wait(guard, [&] { return done->done; });
  return true;
}

bool FrameworkThread::RunInPlace(const std::function<void()>& job) {
  if (IsCurrent()) {
    job();
    return true;
  }
  {
    // Earlier jobs first: the job waits until everything queued has run.
    std::unique_lock<std::mutex> guard(m_shared->lock);
    m_shared->idle.wait(guard, [&] {
      return m_shared->stopping || (!m_shared->busy && m_shared->jobs.empty());
    });
    if (m_shared->stopping) return false;
    m_shared->busy = true;
  }
  // Marks this thread as running the job in place until it ends, however it
  // ends, then lets the thread's loop go on with what was posted meanwhile.
  struct InPlace {
    Shared& shared;
    const void* outer;
    explicit InPlace(Shared& s) : shared(s), outer(t_inPlaceFor) { t_inPlaceFor = &s; }
    ~InPlace() {
      t_inPlaceFor = outer;
      std::lock_guard<std::mutex> guard(shared.lock);
      shared.busy = false;
      if (shared.jobs.empty()) shared.idle.notify_all();
      if (!shared.jobs.empty() || shared.stopping) shared.wake.notify_all();
    }
  } inPlace(*m_shared);
  job();
  return true;
}

void FrameworkThread::WaitIdle() {
  if (IsCurrent()) return;
  std::unique_lock<std::mutex> guard(m_shared->lock);
  m_shared->idle.wait(guard, [&] { return m_shared->jobs.empty() && !m_shared->busy; });
}

void FrameworkThread::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->stopping = true;
    m_shared->wake.notify_all();
  }
  if (!m_thread.joinable()) return;
  if (IsCurrent()) {
    m_thread.detach();
    return;
  }
  // Waits for the loop to return, then ends the thread (see ThreadEnd.h): a
  // Windows thread ends only after telling the DLLs under the loader lock, and
  // Stop may run under that lock (a DLL's unload closing the objects it still
  // holds). After its loop the thread touches nothing but its own share of the
  // state.
  {
    std::unique_lock<std::mutex> guard(m_shared->lock);
    m_shared->lifecycle.wait(guard, [&] { return m_shared->finished; });
  }
  EndFinishedThread(m_thread);
}

bool FrameworkThread::IsCurrent() const {
  return t_inPlaceFor == m_shared.get() || std::this_thread::get_id() == m_shared->id;
}

}  // namespace hvsim
