#include "hostsim/jrn/JrnControl.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "hostsim/jrn/JrnCallLog.h"

namespace {

// Whether calls are recorded, apart from the log itself, so that a library
// that never records makes no log: the log is kept for the life of the
// process, and once this library is unloaded it would be memory nobody holds.
std::atomic<bool> g_recording{false};

struct CallLogState {
  std::mutex lock;
  std::vector<JrnCall> calls;
  std::function<void(const JrnCall&)> observer;
};

CallLogState& State() {
  static CallLogState* state = new CallLogState;
  return *state;
}

}  // namespace

bool JrnCallLogOn() { return g_recording.load(std::memory_order_acquire); }

void JrnLogCall(const JrnCall& call) {
  if (!g_recording.load(std::memory_order_acquire)) return;
  CallLogState& s = State();
  std::function<void(const JrnCall&)> observer;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.push_back(call);
    observer = s.observer;
  }
  if (observer) observer(call);
}

JRN_API void JrnControlRecordCalls(bool on) {
  if (on) State();  // made before the first call is recorded
  g_recording.store(on, std::memory_order_release);
}

JRN_API std::vector<JrnCall> JrnControlCalls() {
  CallLogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.calls;
}

JRN_API void JrnControlObserveCalls(std::function<void(const JrnCall&)> observer) {
  CallLogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.observer = std::move(observer);
}

JRN_API void JrnControlReset() {
  CallLogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  g_recording.store(false, std::memory_order_release);
  s.calls.clear();
  s.observer = nullptr;
}
