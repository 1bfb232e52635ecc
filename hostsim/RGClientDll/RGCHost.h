// Host side of the task-manager client library stand-in: loads a task
// component by path, drives its instances through their operation tables, and
// hands what the instances send to a sink. For tests and tools only.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/RGClientDll.h"

// What a task instance sends to the host. Called on whichever thread the
// instance calls from (host threads and framework message threads).
class RGC_API RGCHostSink {
 public:
  virtual ~RGCHostSink();
  virtual void OnStatus(RGCTaskInstance* instance, unsigned long state) = 0;
  virtual void OnImpersonate(RGCTaskInstance* instance);
  // A synchronous custom command. Return true and fill `reply` to answer with a
  // reply buffer (the library copies it into a block from the instance's
  // allocator); return false to answer with no reply (null pointer, size 0).
  virtual bool OnCustomCommand(RGCTaskInstance* instance, const uint8_t* buffer,
                               unsigned long size, unsigned long replySizeAtCall,
                               std::vector<uint8_t>& reply) = 0;
  virtual void OnStatistics(RGCTaskInstance* instance, const uint8_t* buffer,
                            unsigned long size) = 0;
};

// One thing the host received, in arrival order.
struct RGCHostEvent {
  enum Kind { Status, Impersonate, Command, Statistics } kind;
  unsigned long code;             // Status: the state; Command: the leading 32-bit word
  unsigned long replySizeAtCall;  // Command: the reply size variable when the call was made
  std::vector<uint8_t> bytes;     // Command: the whole command buffer; Statistics: the buffer
  std::vector<uint8_t> reply;     // Command: the reply given (empty when none)
  bool replied;                   // Command: whether a reply buffer was returned
};

// A sink that records everything and answers commands with a script. A
// command takes its place in the record when it arrives; its reply is filled
// in when the responder has answered. Without a responder commands get no reply.
class RGC_API RGCRecordingSink : public RGCHostSink {
 public:
  // Decides the reply of one command; return false for no reply.
  typedef std::function<bool(const uint8_t* buffer, unsigned long size, std::vector<uint8_t>& reply)>
      Responder;

  void SetResponder(Responder responder);
  std::vector<RGCHostEvent> Events() const;
  std::vector<unsigned long> States() const;
  void Clear();

  void OnStatus(RGCTaskInstance* instance, unsigned long state) override;
  void OnImpersonate(RGCTaskInstance* instance) override;
  bool OnCustomCommand(RGCTaskInstance* instance, const uint8_t* buffer, unsigned long size,
                       unsigned long replySizeAtCall, std::vector<uint8_t>& reply) override;
  void OnStatistics(RGCTaskInstance* instance, const uint8_t* buffer,
                    unsigned long size) override;

 private:
  mutable std::mutex m_lock;
  std::vector<RGCHostEvent> m_events;
  unsigned long m_clears = 0;  // Clear calls so far: a pending command's slot is gone after one
  Responder m_responder;
};

// Instances constructed while a sink is installed report to it.
RGC_API void RGCSetHostSink(RGCHostSink* sink);
// Makes the next `count` base constructions leave their constructed word at 0
// (a construction with a version other than 21 does so as well).
RGC_API void RGCFailNextConstructions(int count);
// Base-class constructions minus destructions so far.
RGC_API long RGCLiveInstances();
// The allocator pair that the last base construction received.
RGC_API void RGCLastAllocator(RGCAllocFn* allocFn, RGCFreeFn* freeFn);
// What a base-class construction was given, in construction order.
struct RGCConstruction {
  unsigned long version;
  bool hasServerName;      // false for a null server name
  std::string serverName;
  void* allocFn;
  void* freeFn;
};
RGC_API std::vector<RGCConstruction> RGCConstructions();
RGC_API void RGCClearConstructions();

// Calls of the base class's own operations (slots 1 to 12) so far: a component
// that overrides every operation never reaches them.
RGC_API unsigned long RGCBaseOperationCalls();

// Loads a task component library and drives it as the task manager does:
// exports through GetProcAddress, operations through the raw table by slot index.
class RGC_API RGCTaskHost {
 public:
  RGCTaskHost();
  ~RGCTaskHost();  // unloads the library if still loaded
  RGCTaskHost(const RGCTaskHost&) = delete;
  RGCTaskHost& operator=(const RGCTaskHost&) = delete;

  // False with a message in Error() when the library or an export is missing.
  bool Load(const char* path);
  void Unload();
  bool Loaded() const;
  const std::string& Error() const { return m_error; }

  RGCTaskInstance* Init(const char* serverName);
  void Term(RGCTaskInstance* instance);

  // Calls slot `slot` (1..12) of the instance's table with two arguments.
  static int CallSlot(RGCTaskInstance* instance, unsigned slot, RGCArg first, RGCArg second);
  // Calls slot 0, the deleting destructor, with `flags`.
  static void CallDeletingDestructor(RGCTaskInstance* instance, unsigned flags);

  int Start(RGCTaskInstance* instance, const void* settings);
  int Stop(RGCTaskInstance* instance);
  int Pause(RGCTaskInstance* instance);
  int Resume(RGCTaskInstance* instance);
  int ReloadSettings(RGCTaskInstance* instance, const void* settings);

 private:
  void* m_module;
  RGClientInitInprocDllFn m_init;
  RGClientTermInprocDllFn m_term;
  std::string m_error;
};
