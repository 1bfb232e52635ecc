// The process-wide trace state shared by the trace writer and the trace session.
// Internal to the runtime.
#pragma once

#include <atomic>

#include "platform/Win32.h"
#include "runtime/File.h"

// The open trace file and the named mutex that guards it (null when the mutex
// could not be created). Published as one pointer, so a writer always sees a
// matching pair.
struct TraceOutput {
  File file;
  HANDLE mutex = nullptr;
  // Without a mutex: a second handle on the file with append access only, so
  // that each line goes out as one append and lines of several processes
  // never tear or overwrite each other. INVALID_HANDLE_VALUE when not open.
  HANDLE append = INVALID_HANDLE_VALUE;
  // Trace calls using this output now (each for at most the mutex's time-out).
  std::atomic<long> users{0};
  // A wait for the mutex ran out and none has had it since: another owner keeps
  // it. Later lines only try it, so that an owner who never lets go costs the
  // session one wait, not one per line.
  std::atomic<bool> keptElsewhere{false};
};

struct TraceSession {
  CRITICAL_SECTION traceLock;  // serialises session opens
  // Guards openCount and the last close's teardown; held only around short
  // sections, never while another lock is taken.
  CRITICAL_SECTION stateLock;
  long openCount;
  volatile LONG level;  // written with InterlockedExchange, read with an atomic load
  char* fileName;       // module-heap copy of "TraceFile", or null
  std::atomic<TraceOutput*> output;
  // Trace calls between loading `output` and counting themselves among its
  // users: a few instructions, never a wait. A teardown that has withdrawn the
  // output waits for 0 here, then for the output's own users.
  std::atomic<long> writers;
  // Lines this process dropped because another owner kept the trace file's
  // mutex past the wait of a Trace call (the line reaches neither output).
  std::atomic<long> droppedLines;
  // For tests: called by a teardown each time it finds the output it has
  // withdrawn still in use (by a writer not yet counted, or by users), before
  // it waits again. Null otherwise.
  void (*drainHook)();
  // For tests: called by a Trace call between loading the output and counting
  // itself among its users. Null otherwise.
  void (*writerHook)();
};

extern TraceSession g_traceSession;
