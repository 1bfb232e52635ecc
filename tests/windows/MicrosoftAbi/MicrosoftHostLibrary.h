// The record that the Microsoft-ABI client library of the proof host keeps,
// read by the proof host through plain C exports.
#pragma once

#include "host/RGClientDll.h"

struct MsHostStatus {
  RGCTaskInstance* instance;
  unsigned long state;
};

#if defined(RGCLIENTDLL_BUILD)
#define MSHOST_API __declspec(dllexport)
#else
#define MSHOST_API __declspec(dllimport)
#endif

extern "C" {
// The statuses sent so far, in arrival order (at most 256 are kept).
MSHOST_API int __cdecl MsHostStatusCount();
MSHOST_API MsHostStatus __cdecl MsHostStatusAt(int index);
// The last status sent (from one thread at a time), and a fresh log.
MSHOST_API MsHostStatus __cdecl MsHostLastStatus();
MSHOST_API void __cdecl MsHostClearStatuses();
// The server name the last base construction received ("" for none).
MSHOST_API const char* __cdecl MsHostLastServerName();
// Base constructions minus base destructions.
MSHOST_API long __cdecl MsHostLiveInstances();
MSHOST_API long __cdecl MsHostImpersonations();
MSHOST_API long __cdecl MsHostCommands();
// Custom commands whose reply block the instance's allocator did not give.
MSHOST_API long __cdecl MsHostFailedReplies();
MSHOST_API long __cdecl MsHostStatisticsCalls();
// Copies up to four words of the last statistics buffer; returns its size.
MSHOST_API unsigned long __cdecl MsHostLastStatistics(unsigned long* words, unsigned long count);
// The size of the reply block that custom commands get from now on (0: no reply).
MSHOST_API void __cdecl MsHostSetReplySize(unsigned long size);
// The next `count` commands ask the allocator for a reply block larger than
// any 32-bit heap holds.
MSHOST_API void __cdecl MsHostFailNextReplies(long count);
// The next base construction leaves its constructed word at 0.
MSHOST_API void __cdecl MsHostFailNextConstruction();
// While `hold` is not 0, a custom command call is counted and then waits
// (a question that the host's user has not answered).
MSHOST_API void __cdecl MsHostHoldCommands(long hold);
// The slot (1..12) of the base's operation that ran last, and how many ran.
MSHOST_API unsigned long __cdecl MsHostLastBaseOperation();
MSHOST_API long __cdecl MsHostBaseOperations();
}
