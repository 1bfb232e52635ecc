/*
 * Records calls from several sources as one ordered list of strings. Observers on the simulated
 * framework and report database, plus a sink for the task manager's callbacks, all append through
 * Add, whose mutex fixes the order between threads. Tests then search the list or copy it out.
 */
#include "tests/component/CallSequence.h"

#include "hostsim/hv_remote/HVControl.h"
#include "hostsim/jrn/JrnControl.h"

namespace {

const char* JrnOpName(JrnCall::Op op) {
  switch (op) {
    case JrnCall::Create: return "jrn Create";
    case JrnCall::Close: return "jrn Close";
    case JrnCall::Insert: return "jrn Insert";
    case JrnCall::Destroy: return "jrn Destroy";
  }
  return "jrn ?";
}

}  // namespace

// Both observers capture this and are in place before recording is switched on.
CallSequence::CallSequence(bool heapCalls) {
  HVControlObserveCalls([this](const HVCall& call) {
    std::string entry = HVOpName(call.op);
    if (call.op == HVOp::HeapAllocMem && !call.args.empty())
      entry += " " + std::to_string(call.args[0]);
    Add(entry);
  });
  JrnControlObserveCalls([this](const JrnCall& call) { Add(JrnOpName(call.op)); });
  HVControlRecordCalls(true, heapCalls);
  JrnControlRecordCalls(true);
}

// Recording stops before the observers go, since their lambdas point at this object.
CallSequence::~CallSequence() {
  HVControlRecordCalls(false);
  JrnControlRecordCalls(false);
  HVControlObserveCalls(nullptr);
  JrnControlObserveCalls(nullptr);
}

void CallSequence::Add(const std::string& entry) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries.push_back(entry);
}

std::vector<std::string> CallSequence::Entries() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_entries;
}

// A from at or past the end gives npos. Passing the previous hit plus one finds the next
// duplicate.
size_t CallSequence::Find(const std::string& entry, size_t from) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (size_t index = from; index < m_entries.size(); ++index) {
    if (m_entries[index] == entry) return index;
  }
  return npos;
}

// The entry is added before the base class handles the callback; without a sequence only the base
// class sees it.
void SequencedSink::OnStatus(RGCTaskInstance* instance, unsigned long state) {
  if (m_sequence != nullptr) m_sequence->Add("Status " + std::to_string(state));
  RGCRecordingSink::OnStatus(instance, state);
}

void SequencedSink::OnImpersonate(RGCTaskInstance* instance) {
  if (m_sequence != nullptr) m_sequence->Add("Impersonate");
  RGCRecordingSink::OnImpersonate(instance);
}
