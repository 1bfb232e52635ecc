/*
 * Keeps a list of framework calls while recording is on and hands each recorded call to an
 * optional observer. A call is tested against the atomic flag, appended under the lock, and then
 * shown to the observer on the calling thread. Switching recording off or on again leaves the
 * gathered calls in place; ClearCallLog empties the list, stops recording and removes the
 * observer.
 */
#include "hostsim/hv_remote/CallLog.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "hostsim/hv_remote/Faults.h"

namespace hvsim {
namespace {

struct CallLogState {
  std::atomic<bool> on{false};
  std::mutex lock;
  std::vector<HVCall> calls;
  std::function<void(const HVCall&)> observer;
};

// Never destroyed, so a call logged during process exit still finds a live lock and list.
CallLogState& State() {
  static CallLogState* state = new CallLogState;
  return *state;
}

}  // namespace

bool CallLogOn() { return State().on.load(std::memory_order_acquire); }

void LogCall(HVOp op, hOBJECT object, std::initializer_list<uint64_t> args, const char* text) {
  if (!CallLogOn()) return;
  LogCall(op, object, std::vector<uint64_t>(args.begin(), args.end()), text);
}

void LogCall(HVOp op, hOBJECT object, std::vector<uint64_t> args, const char* text) {
  CallLogState& s = State();
  if (!s.on.load(std::memory_order_acquire)) return;
  HVCall call;
  call.op = op;
  call.object = object;
  call.args = std::move(args);
  if (text != nullptr) call.text = text;
  std::function<void(const HVCall&)> observer;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.push_back(call);
    observer = s.observer;
  }
  // Runs outside the lock, so the observer may itself use HVControlCalls or HVControlObserveCalls
  // without deadlocking on the mutex.
  if (observer) observer(call);
}

void ClearCallLog() {
  CallLogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.on.store(false, std::memory_order_release);
  s.calls.clear();
  s.observer = nullptr;
  SetHeapCallsLogged(false);
}

}  // namespace hvsim

HV_API void HVControlRecordCalls(bool on, bool heapCalls) {
  hvsim::State().on.store(on, std::memory_order_release);
  hvsim::SetHeapCallsLogged(on && heapCalls);
}

HV_API std::vector<HVCall> HVControlCalls() {
  hvsim::CallLogState& s = hvsim::State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.calls;
}

HV_API void HVControlObserveCalls(std::function<void(const HVCall&)> observer) {
  hvsim::CallLogState& s = hvsim::State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.observer = std::move(observer);
}
