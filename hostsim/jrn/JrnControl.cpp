#include "hostsim/jrn/JrnControl.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "hostsim/jrn/JrnCallLog.h"

namespace {

struct CallLogState {
  std::atomic<bool> on{false};
  std::mutex lock;
  std::vector<JrnCall> calls;
  std::function<void(const JrnCall&)> observer;
};

CallLogState& State() {
  static CallLogState* state = new CallLogState;
  return *state;
}

}  // namespace

bool JrnCallLogOn() { return State().on.load(std::memory_order_acquire); }

void JrnLogCall(const JrnCall& call) {
  CallLogState& s = State();
  if (!s.on.load(std::memory_order_acquire)) return;
  std::function<void(const JrnCall&)> observer;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.push_back(call);
    observer = s.observer;
  }
  if (observer) observer(call);
}

JRN_API void JrnControlRecordCalls(bool on) { State().on.store(on, std::memory_order_release); }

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
  s.on.store(false, std::memory_order_release);
  s.calls.clear();
  s.observer = nullptr;
}
