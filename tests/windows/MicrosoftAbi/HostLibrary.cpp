// A task-manager client library built with clang for the Microsoft C++ ABI,
// as the host's own RGClientDll.dll is: RGCTaskInstance from host/RGClientDll.h
// (its virtual destructor in slot 0) and a record of what the instances send,
// which the proof host reads through the plain exports below.
//
// The custom command call answers with a reply block from the instance's
// allocator, of the size the proof host asks for, or of a size no heap can
// give for the commands the proof host asks to fail; when the allocator gives
// no block the call answers with no reply and counts the failure. While the
// proof host holds commands, the call counts the command and then waits until
// the hold is lifted, as a host whose user has not answered yet.
#define RGCLIENTDLL_BUILD 1
#include "host/RGClientDll.h"
#include "tests/windows/MicrosoftAbi/MicrosoftHostLibrary.h"
#include "tests/windows/MicrosoftAbi/NoRuntime.h"

extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);

static_assert(sizeof(RGCTaskInstance) == 20, "the table pointer and four words, as GCC lays them out");

namespace {

const unsigned long kClientVersion = 21;
const long kMaxStatuses = 256;

MsHostStatus g_statuses[kMaxStatuses];
MsHostStatus g_lastStatus;
long volatile g_statusCount = 0;
long volatile g_constructions = 0;
long volatile g_destructions = 0;
long volatile g_impersonations = 0;
long volatile g_commands = 0;
long volatile g_failedReplies = 0;
long volatile g_statistics = 0;
long volatile g_failConstructions = 0;
unsigned long volatile g_replySize = 0;
long volatile g_failReplies = 0;
long volatile g_holdCommands = 0;
unsigned long g_lastStatistics[4];
unsigned long g_lastStatisticsSize = 0;
char g_lastServerName[64];
unsigned long volatile g_lastBaseOperation = 0;
long volatile g_baseOperations = 0;

// The base's own operations: each notes its slot, so that the proof host can
// tell which member a derived class's call by name reached.
int BaseOperationRan(unsigned long slot) {
  g_lastBaseOperation = slot;
  InterlockedIncrement(&g_baseOperations);
  return 1;
}

}  // namespace

RGCTaskInstance::RGCTaskInstance(unsigned long version, const char* serverName, void* allocFn,
                                 void* freeFn)
    : m_constructed(0),
      m_host(nullptr),
      m_alloc(reinterpret_cast<RGCAllocFn>(allocFn)),
      m_free(reinterpret_cast<RGCFreeFn>(freeFn)) {
  InterlockedIncrement(&g_constructions);
  unsigned n = 0;
  for (; serverName != nullptr && serverName[n] != '\0' && n + 1 < sizeof(g_lastServerName); ++n)
    g_lastServerName[n] = serverName[n];
  g_lastServerName[n] = '\0';
  bool fail = g_failConstructions > 0;
  if (fail) g_failConstructions = g_failConstructions - 1;
  m_constructed = (!fail && version == kClientVersion) ? 1 : 0;
}

RGCTaskInstance::~RGCTaskInstance() { InterlockedIncrement(&g_destructions); }

int RGCTaskInstance::Operation1(RGCArg, RGCArg) { return BaseOperationRan(1); }
int RGCTaskInstance::Operation2(RGCArg, RGCArg) { return BaseOperationRan(2); }
int RGCTaskInstance::Start(RGCArg, RGCArg) { return BaseOperationRan(3); }
int RGCTaskInstance::Stop(RGCArg, RGCArg) { return BaseOperationRan(4); }
int RGCTaskInstance::Pause(RGCArg, RGCArg) { return BaseOperationRan(5); }
int RGCTaskInstance::Resume(RGCArg, RGCArg) { return BaseOperationRan(6); }
int RGCTaskInstance::Operation7(RGCArg, RGCArg) { return BaseOperationRan(7); }
int RGCTaskInstance::Operation8(RGCArg, RGCArg) { return BaseOperationRan(8); }
int RGCTaskInstance::ReloadSettings(RGCArg, RGCArg) { return BaseOperationRan(9); }
int RGCTaskInstance::Operation10(RGCArg, RGCArg) { return BaseOperationRan(10); }
int RGCTaskInstance::Operation11(RGCArg, RGCArg) { return BaseOperationRan(11); }
int RGCTaskInstance::Operation12(RGCArg, RGCArg) { return BaseOperationRan(12); }

int RGCTaskInstance::RGClientSendStatus(unsigned long state) {
  g_lastStatus.instance = this;
  g_lastStatus.state = state;
  long slot = InterlockedIncrement(&g_statusCount) - 1;
  if (slot < kMaxStatuses) {
    g_statuses[slot].instance = this;
    g_statuses[slot].state = state;
  }
  return 1;
}

int RGCTaskInstance::RGClientImpersonate() {
  InterlockedIncrement(&g_impersonations);
  return 1;
}

int RGCTaskInstance::RGClientSendCustomCommandSync(void*, unsigned long, void** reply,
                                                   unsigned long* replySize) {
  InterlockedIncrement(&g_commands);
  while (g_holdCommands != 0) Sleep(10);
  if (reply != nullptr) *reply = nullptr;
  if (replySize != nullptr) *replySize = 0;
  unsigned long size = g_replySize;
  if (g_failReplies > 0) {
    g_failReplies = g_failReplies - 1;
    size = 0xFFFFFFF0u;  // more than any 32-bit heap holds
  }
  if (size == 0 || reply == nullptr || m_alloc == nullptr) return 1;
  void* block = m_alloc(size);
  if (block == nullptr) {
    InterlockedIncrement(&g_failedReplies);
    return 0;
  }
  memset(block, 0, size);
  *reply = block;
  if (replySize != nullptr) *replySize = size;
  return 1;
}

int RGCTaskInstance::RGClientSendStatisticsEx(const void* buffer, unsigned long size) {
  InterlockedIncrement(&g_statistics);
  unsigned long kept = size < sizeof(g_lastStatistics) ? size : sizeof(g_lastStatistics);
  if (buffer != nullptr) memcpy(g_lastStatistics, buffer, kept);
  g_lastStatisticsSize = size;
  return 1;
}

extern "C" {

int __cdecl MsHostStatusCount() {
  long count = g_statusCount;
  return count < kMaxStatuses ? count : kMaxStatuses;
}
MsHostStatus __cdecl MsHostStatusAt(int index) {
  MsHostStatus none = {nullptr, 0};
  return index >= 0 && index < MsHostStatusCount() ? g_statuses[index] : none;
}
MsHostStatus __cdecl MsHostLastStatus() { return g_lastStatus; }
void __cdecl MsHostClearStatuses() { g_statusCount = 0; }
const char* __cdecl MsHostLastServerName() { return g_lastServerName; }
long __cdecl MsHostLiveInstances() { return g_constructions - g_destructions; }
long __cdecl MsHostImpersonations() { return g_impersonations; }
long __cdecl MsHostCommands() { return g_commands; }
long __cdecl MsHostFailedReplies() { return g_failedReplies; }
long __cdecl MsHostStatisticsCalls() { return g_statistics; }
unsigned long __cdecl MsHostLastStatistics(unsigned long* words, unsigned long count) {
  for (unsigned long i = 0; i < count && i < 4; ++i) words[i] = g_lastStatistics[i];
  return g_lastStatisticsSize;
}
void __cdecl MsHostSetReplySize(unsigned long size) { g_replySize = size; }
void __cdecl MsHostFailNextReplies(long count) { g_failReplies = count; }
void __cdecl MsHostFailNextConstruction() { g_failConstructions = 1; }
void __cdecl MsHostHoldCommands(long hold) { g_holdCommands = hold; }
unsigned long __cdecl MsHostLastBaseOperation() { return g_lastBaseOperation; }
long __cdecl MsHostBaseOperations() { return g_baseOperations; }

int __stdcall MsHostLibraryEntry(void*, unsigned long, void*) { return 1; }
}
