// The component loaded and driven end to end through the stand-ins, for the
// benchmarks of the message paths: a quiet host sink, started instances with
// their scan tasks, and the settings blob that configures them.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/Halvic.h"
#include "hostsim/RGClientDll/RGCHost.h"

// Counts what the host receives and answers every custom command with one
// fixed reply; keeps nothing, so that a long run holds no growing record.
class BenchSink : public RGCHostSink {
 public:
  void SetReply(std::vector<uint8_t> reply) { m_reply = std::move(reply); }

  void OnStatus(RGCTaskInstance* instance, unsigned long state) override;
  bool OnCustomCommand(RGCTaskInstance* instance, const uint8_t* buffer, unsigned long size,
                       unsigned long replySizeAtCall, std::vector<uint8_t>& reply) override;
  void OnStatistics(RGCTaskInstance* instance, const uint8_t* buffer,
                    unsigned long size) override;

  long Statuses() const { return m_statuses.load(); }
  long Commands() const { return m_commands.load(); }

  // Whole scans: forget the last run, then wait (bounded) until the instance
  // reports one of the final states (done, aborted, failed); that state, or 0
  // on time-out.
  void ClearRun();
  unsigned long WaitForFinalState(int seconds);
  // The last statistics buffer the host received.
  std::vector<uint8_t> LastStatistics();

 private:
  std::vector<uint8_t> m_reply;
  std::atomic<long> m_statuses{0};
  std::atomic<long> m_commands{0};
  std::mutex m_lock;
  std::condition_variable m_changed;
  unsigned long m_final = 0;
  std::vector<uint8_t> m_statistics;
};

struct InstanceOptions {
  std::string reportFile;             // empty: no report (chunk 1006 left out)
  uint32_t reportLevel = 1;           // chunk 1008, with a report
  std::vector<uint32_t> forwardList;  // chunk 1009 when not empty
  // Chunk 1005, the scan task's own settings; empty: settings the task does
  // not act on, so that every message comes from the benchmark.
  std::vector<uint8_t> scanSettings;
  // Attach the receiver that RunOnFrameworkThread needs. A whole scan goes
  // without it, so that the component's receiver is the task's only one.
  bool benchReceiver = true;
};

class ComponentRig {
 public:
  ComponentRig();
  ~ComponentRig();  // ends every instance and unloads the component
  ComponentRig(const ComponentRig&) = delete;
  ComponentRig& operator=(const ComponentRig&) = delete;

  // Loads the component with tracing off. False with Error() when it fails.
  bool Load();
  const std::string& Error() const { return m_error; }
  BenchSink& Sink() { return m_sink; }

  // A new instance, started; its scan task is the framework object the
  // messages come from. Null when the component refused.
  RGCTaskInstance* StartInstance(const InstanceOptions& options, hOBJECT* scanTask);
  void EndInstance(RGCTaskInstance* instance);

  // Runs `work(context)` on the framework thread of `scanTask` and waits for it.
  // The benchmark loops run there, so that the component's messages are
  // delivered on the framework thread that owns the task, as the scanner's
  // are, and no thread hand-off is counted per message.
  typedef void (*Work)(void* context);
  bool RunOnFrameworkThread(hOBJECT scanTask, Work work, void* context);

 private:
  struct Running {
    RGCTaskInstance* instance;
    hOBJECT scanTask;
    hOBJECT benchReceiver;  // carries RunOnFrameworkThread's work to the task's thread
  };

  BenchSink m_sink;
  RGCTaskHost m_host;
  std::vector<Running> m_running;
  std::string m_error;
  bool m_loaded = false;
};

// A task settings blob: the header, then chunks 1005 (opaque to the
// component), 1006, 1008 and 1009 as the options ask, and the closing chunk.
std::vector<uint8_t> BuildTaskSettings(const InstanceOptions& options);

// The floors' own receivers take this class only, so that the component's
// receiver never sees a floor's posts and a floor's never sees the component's.
enum : uint32_t { kFloorClass = 0x464C4F52u };

// A receiver with procedure `proc` registered for `msgClass` messages from
// `task`; null when the framework refused.
hOBJECT AttachReceiver(hOBJECT task, uint32_t msgClass, HVReceiveProc proc);

// A framework heap object (64003/5) of the floors' own; null when refused.
hOBJECT MakeFrameworkHeap();
