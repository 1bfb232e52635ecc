// The trace session: registry configuration, the shared trace file and its mutex.
#pragma once

#include "platform/Win32.h"
#include "runtime/Strings.h"

// Opens one session; the first open of the process reads the registry key of
// `componentId`, creates the trace-file mutex, opens the trace file and writes the
// banner. Heap exceptions pass out; the open is then not counted and undone.
void TraceSessionOpen(unsigned long componentId);
// Closes one session; the last close gives the mutex, the file and the heap back.
void TraceSessionClose();

// Static set-up and teardown of the trace lock.
void TraceSessionSetUp();
void TraceSessionTearDown();

// The mutex name for the session's trace file name (upper case; every byte that
// is neither letter nor digit becomes '_').
void BuildMutexName(NarrowString& name);
// The same for a given file name (null gives an empty name).
void BuildMutexNameFor(const char* fileName, NarrowString& name);
// "Microsoft Windows ..." for the running system, ending with "\n".
void AppendOsVersion(NarrowString& text);

// The security of the trace-file mutex: a World SID, an ACL of one access-allowed
// entry, and the attributes and descriptor that refer to them. One module-heap block.
struct SecurityRecord {
  PSID sid;
  PACL acl;
  SECURITY_ATTRIBUTES attributes;
  SECURITY_DESCRIPTOR descriptor;

  static SecurityRecord* Create(unsigned long subAuthority, unsigned long accessMask);
  static SECURITY_ATTRIBUTES* Attributes(SecurityRecord* record);
  static void Destroy(SecurityRecord* record);
};

// What the session holds now, for tests and diagnostics.
struct TraceSessionInfo {
  long openCount;
  long level;
  bool hasFileName;
  char fileName[260];  // empty when there is none
  bool hasTraceFile;
  bool hasMutex;
};
TraceSessionInfo TraceSessionSnapshot();
