// The run loop of a scan: from the start until the task is over, acting on
// the states the component sends, the object-count test options, the keys,
// an interrupt and the time-out.
#pragma once

#include <stdint.h>

#include <string>

#include "hostsim/RGClientDll/RGCHost.h"
#include "tools/qvondem-host/CommandLine.h"
#include "tools/qvondem-host/Console.h"
#include "tools/qvondem-host/Terminal.h"
#include "tools/qvondem-host/ToolSink.h"

// How long a stop (the q key, a signal, the time-out) may take: a scan still
// running then is left behind (a read or an engine call that does not return)
// and the tool ends without it.
const int kStopBoundSeconds = 5;

struct RunEnd {
  bool failed = false;      // the task ended failed
  bool timedOut = false;    // the time-out, or a stop that did not end the scan in time
  uint32_t finalState = 0;  // TASK_STATE_DONE, _ABORTED or _FAILED; 0: none came
  std::string stopReason;   // why the tool asked for the stop, when it did
};

// Drives the started scan of `instance` until it is over. `keys` are read
// when the console is live (a terminal).
RunEnd DriveScan(RGCTaskHost& host, RGCTaskInstance* instance, ToolSink& sink, Console& console,
                 const ScanOptions& options, KeyInput& keys);

// A signal's name for the stop reason ("SIGINT", "SIGTERM").
const char* SignalName(int signal);
