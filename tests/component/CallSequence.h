// One recorded sequence of the calls the component makes into the host's
// three libraries: the framework's calls (and, when asked, its heap's), the
// report database's calls and what the task manager's library hands to the
// host, in the order they were made. Tests read the order from it.
#pragma once

#include <stddef.h>

#include <mutex>
#include <string>
#include <vector>

#include "hostsim/RGClientDll/RGCHost.h"

class CallSequence {
 public:
  // Starts recording the framework's and the report database's calls.
  explicit CallSequence(bool heapCalls = false);
  // Stops recording.
  ~CallSequence();
  CallSequence(const CallSequence&) = delete;
  CallSequence& operator=(const CallSequence&) = delete;

  // Adds an entry from the host's side ("Impersonate", "Status 6").
  void Add(const std::string& entry);

  // Entries as "TaskStart", "HeapAllocMem 3988", "jrn Create", "jrn Close", ...:
  // the operation's name, for heap calls the size, for jrn calls a prefix.
  std::vector<std::string> Entries() const;
  // Position of the first entry equal to `entry` at or after `from`, or npos.
  size_t Find(const std::string& entry, size_t from = 0) const;
  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_entries;
};

// A recording host that also adds what it receives to a sequence while one is set.
class SequencedSink : public RGCRecordingSink {
 public:
  void SetSequence(CallSequence* sequence) { m_sequence = sequence; }
  void OnStatus(RGCTaskInstance* instance, unsigned long state) override;
  void OnImpersonate(RGCTaskInstance* instance) override;

 private:
  CallSequence* m_sequence = nullptr;
};
