// Construction, destruction and state reporting of the task instance.
#include "Components/Windows/OnDemandComponent/OnDemandTask.h"

#include "Components/Windows/OnDemandComponent/OnDemandComponent.h"
#include "Components/Windows/OnDemandComponent/StaticSetUp.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Trace.h"

// The task state names, in code order.
const CodeName kTaskStateNamePairs[kTaskStateNamePairCount] = {
    {TS_UNKNOWN, QV_W("TS_UNKNOWN")},   {TS_RUNNING, QV_W("TS_RUNNING")},
    {TS_DONE, QV_W("TS_DONE")},         {TS_FAILED, QV_W("TS_FAILED")},
    {TS_ABORTED, QV_W("TS_ABORTED")},   {TS_PAUSED, QV_W("TS_PAUSED")},
    {TS_STARTING, QV_W("TS_STARTING")}, {TS_STOPING, QV_W("TS_STOPING")},
    {TS_ERREXEC, QV_W("TS_ERREXEC")},   {TS_RESTARTING, QV_W("TS_RESTARTING")},
};

namespace {

enum { kSetStateExceptionLine = 272 };

// The base receives the module heap's allocator and hands buffers back from
// it. The host's library calls these from its own frames, which may come from
// another compiler and cannot be unwound by this one's exceptions: so the pair
// it gets never throws. A failed allocation gives a null block, which the
// library passes on as no reply; a failed free is dropped.
void* HostAlloc(unsigned long size) noexcept {
  try {
    return MemAlloc(size);
  } catch (...) {
    return nullptr;
  }
}

void HostFree(void* block) noexcept {
  try {
    MemFree(block);
  } catch (...) {
  }
}

void* AllocFunction() { return reinterpret_cast<void*>(&HostAlloc); }
void* FreeFunction() { return reinterpret_cast<void*>(&HostFree); }

}  // namespace

COnDemandTask::COnDemandTask(const char* serverName)
    : RGCTaskInstance(21, serverName, AllocFunction(), FreeFunction()),
      ScanTask(nullptr),
      MsgReceiver(nullptr),
      State(TS_UNKNOWN),
      Report(),
      ReportFileName(),
      ReportOpen(0),
      ReportMask(-2),
      ReportColumn(0),
      ForwardList() {}

COnDemandTask::~COnDemandTask() noexcept(false) {
  if (ScanTask != nullptr) {
    // Closing is the only call: the scan task is not stopped first.
    ObjectClose(ScanTask);
    ScanTask = nullptr;
    if (FrameworkRoot != nullptr) {
      const uint32_t plugins[1] = {HV_PID_SCAN_TASK};
      RootIface(FrameworkRoot)->ReleasePlugins(FrameworkRoot, plugins, 1, 0);
    }
  }
  if (MsgReceiver != nullptr) {
    ObjectClose(MsgReceiver);
    MsgReceiver = nullptr;
  }
  ForwardList.Release();
  ReportFileName.Clear();
  // Report's own destructor releases an open database; Close is not called first.
}

void COnDemandTask::DeletingDestructor(unsigned int flags) {
  this->COnDemandTask::~COnDemandTask();  // not virtual: slot 0 is this operation
  if (flags & 1) MemFree(this);
}

// SetState never fails towards its caller, and that covers its own trace line
// too: a memory failure there is traced like one in the send and the state is
// still recorded and sent. Letting it out would lose the state and stop the
// caller half way (a Stop would not reach the scan task, a scan event would
// skip its closing steps) for want of a diagnostic line.
void COnDemandTask::SetState(unsigned long state) {
  try {
    if (TraceEnabled(5))
      Trace(5, QV_TAG_COMPONENT, QV_W("Set task state \"%ls\"\n"), TaskStateName(state));
  } catch (const CLMemoryException& exception) {
    TraceException(exception, kSetStateExceptionLine);
  }
  try {
    InterlockedExchange(&State, static_cast<LONG>(state));
    RGClientSendStatus(state);
  } catch (const CLMemoryException& exception) {
    TraceException(exception, kSetStateExceptionLine);
  }
}

const WideChar* COnDemandTask::TaskStateName(unsigned long code) {
  return TaskStateNames.Find(static_cast<uint32_t>(code));
}
