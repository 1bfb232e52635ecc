// The operations the host drives a task through: Start, Stop, Pause, Resume
// and ReloadSettings, and the seven it leaves unused. Each returns 1 for
// success and 0 for failure and lets no exception reach the host.
#include "Components/Windows/OnDemandComponent/OnDemandComponent.h"
#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Trace.h"

namespace {

// Values handed to TraceException, one per operation, so an exception trace tells which handler
// caught it. They are fixed numbers and do not follow edits to this file.
enum {
  kStartExceptionLine = 375,
  kReloadExceptionLine = 410,
  kStopExceptionLine = 442,
  kPauseExceptionLine = 471,
  kResumeExceptionLine = 500,
};

// A null argument passes through unchanged; FindSettingsChunk answers null for it, so Start and
// Reload then fail for want of a policy chunk.
const SettingsBlob* BlobArgument(RGCArg settings) {
  return reinterpret_cast<const SettingsBlob*>(settings);
}

// The %#x in the trace formats takes an unsigned int, so the result is converted before it is
// passed on.
unsigned int TraceResult(HVResult result) { return static_cast<unsigned int>(result); }

}  // namespace

// The seven operations the task does not use succeed and do nothing.
int COnDemandTask::Operation1(RGCArg, RGCArg) { return 1; }
int COnDemandTask::Operation2(RGCArg, RGCArg) { return 1; }
int COnDemandTask::Operation7(RGCArg, RGCArg) { return 1; }
int COnDemandTask::Operation8(RGCArg, RGCArg) { return 1; }
int COnDemandTask::Operation10(RGCArg, RGCArg) { return 1; }
int COnDemandTask::Operation11(RGCArg, RGCArg) { return 1; }
int COnDemandTask::Operation12(RGCArg, RGCArg) { return 1; }

// The public operations contain what escapes the lines outside each
// operation's own handler (its first and last trace lines): the operation then
// reports failure.

int COnDemandTask::Start(RGCArg, RGCArg settings) {
  try {
    return StartTask(BlobArgument(settings));
  } catch (...) {
    return 0;
  }
}

int COnDemandTask::Stop(RGCArg, RGCArg) {
  try {
    return StopTask();
  } catch (...) {
    return 0;
  }
}

int COnDemandTask::Pause(RGCArg, RGCArg) {
  try {
    return PauseOrResume(false);
  } catch (...) {
    return 0;
  }
}

int COnDemandTask::Resume(RGCArg, RGCArg) {
  try {
    return PauseOrResume(true);
  } catch (...) {
    return 0;
  }
}

int COnDemandTask::ReloadSettings(RGCArg, RGCArg settings) {
  try {
    return ReloadTask(BlobArgument(settings));
  } catch (...) {
    return 0;
  }
}

// A false return from LaunchScanTask and a CLMemoryException both end in the failure trace and 0.
// Any other exception type skips that trace and is turned into 0 by Start.
int COnDemandTask::StartTask(const SettingsBlob* settings) {
  if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Start task started.\n"));
  try {
    // Set before the launch, so that a TS_RUNNING set by the scanner's started event, however
    // early it comes, is not overwritten by this older state.
    SetState(TS_STARTING);
    if (LaunchScanTask(settings)) return 1;
    SetState(TS_FAILED);
  } catch (const CLMemoryException& exception) {
    TraceException(exception, kStartExceptionLine);
  }
  if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Start task FAILURE.\n"));
  return 0;
}

// Builds the chain in dependency order: scan task, message receiver, handler registration,
// settings, then the start itself. The first step that fails ends the launch with false, and
// StartTask turns that into TS_FAILED.
bool COnDemandTask::LaunchScanTask(const SettingsBlob* settings) {
  // Creation needs the framework root, and creating into a ScanTask that is already set would
  // overwrite the pointer to the existing object. A Start in either case therefore fails before
  // anything is created.
  if (FrameworkRoot == nullptr || ScanTask != nullptr) return false;
  if (HVFailed(ObjectCreateQuick(FrameworkRoot, &ScanTask, HV_IID_SCAN_TASK, HV_PID_SCAN_TASK, 0)))
    return false;

  // The chunk must lie wholly inside the blob. With totalSize 28, a first chunk of size 4 ends at
  // 16 + 8 + 4 = 28 and is found; with size 5 it would end at 29 and the lookup gives null.
  const SettingsChunk* policy = FindSettingsChunk(settings, SETTINGS_SCAN_POLICY);
  if (policy == nullptr) {
    if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Settings policy hasn't been got.\n"));
    return false;
  }

  // One result runs through create, set property and create-done: the first failure skips the
  // remaining steps, and its code is the one traced. The receive procedure is set before
  // ObjectCreateDone completes the receiver.
  HVResult result =
      ObjectCreate(FrameworkRoot, &MsgReceiver, HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, 0);
  if (!HVFailed(result))
    result = PropertySetDWord(MsgReceiver, HV_PROP_RECEIVE_PROC,
                              reinterpret_cast<uintptr_t>(&ReceiveMessage));
  if (!HVFailed(result)) result = ObjectCreateDone(MsgReceiver);
  if (HVFailed(result)) {
    if (TraceEnabled(1))
      Trace(1, QV_TAG_COMPONENT, QV_W("Redaraz instance creation FAILED. Error = %#x\n"),
            TraceResult(result));
    return false;
  }
  if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Redaraz instance created.\n"));

  // Registered before TaskStart, so that messages sent as soon as the scan begins already have a
  // receiver.
  result = RegisterMsgHandler(MsgReceiver, HV_MSG_CLASS_TASK, 1, ScanTask, HV_IID_SCAN_TASK,
                              HV_PID_SCAN_TASK, 0, 0);
  if (HVFailed(result)) {
    if (TraceEnabled(1))
      Trace(1, QV_TAG_COMPONENT, QV_W("Register Msg handler FAILED. Error = %#x\n"),
            TraceResult(result));
    return false;
  }

  // The scan task leads back to this instance for the receive procedure.
  PropertySetPtr(ScanTask, TaskObjectPropId, this);
  RGClientImpersonate();
  ApplyReportSettings(settings);
  // Filled before the scan starts, so the first events already meet the new list. A 1009 chunk of
  // 10 bytes gives 10 / 4 = 2 codes; without that chunk the list keeps what it held.
  ApplyForwardList(settings);

  // The data pointer leads straight into the host's blob, not to a copy, so the blob must stay
  // valid during this call.
  result = ScanTaskIface(ScanTask)->TaskStart(ScanTask, policy->Data(), policy->size);
  if (HVFailed(result)) {
    if (TraceEnabled(1))
      Trace(1, QV_TAG_COMPONENT, QV_W("Redaraz task starting FAILED. Error = %#x\n"),
            TraceResult(result));
    return false;
  }
  // "TS_RUNNING" follows from the scanner's own task-started event.
  if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Redaraz task started.\n"));
  return true;
}

// Without a scan task the state is left alone and the result is 0. A refused TaskStop sets
// TS_FAILED as well.
int COnDemandTask::StopTask() {
  if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Stop task started.\n"));
  if (ScanTask != nullptr) {
    try {
      SetState(TS_STOPING);
      HVResult result = ScanTaskIface(ScanTask)->TaskStop(ScanTask);
      if (!HVFailed(result)) {
        if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Redaraz task stopped.\n"));
        // Success leaves TS_STOPING as the last state set here, and ScanTask stays set.
        return 1;
      }
      if (TraceEnabled(1))
        Trace(1, QV_TAG_COMPONENT, QV_W("Redaraz task stopping FAILED. Error = %#x\n"),
              TraceResult(result));
      SetState(TS_FAILED);
    } catch (const CLMemoryException& exception) {
      TraceException(exception, kStopExceptionLine);
    }
  }
  if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Stop task FAILURE.\n"));
  return 0;
}

namespace {

// Pause and Resume are one relay with their own texts and lines; neither sets
// a state (the scanner's paused and resumed events do).
struct PauseResumeTexts {
  const WideChar* started;
  const WideChar* done;
  const WideChar* failed;  // format with the framework result
  int exceptionLine;
  // Closes every path that returns 0, including the one where no scan task exists and nothing was
  // called.
  const WideChar* failure;
};

const PauseResumeTexts kPauseTexts = {
    QV_W("Pause task started.\n"), QV_W("Redaraz task paused.\n"),
    QV_W("Redaraz task pausing FAILED. Error = %#x\n"), kPauseExceptionLine,
    QV_W("Pause task FAILURE.\n")};
const PauseResumeTexts kResumeTexts = {
    QV_W("Continue task started.\n"), QV_W("Redaraz task resumed.\n"),
    QV_W("Redaraz task resuming FAILED. Error = %#x\n"), kResumeExceptionLine,
    QV_W("Continue task FAILURE.\n")};

}  // namespace

// The flag picks both the text set and the interface method, so the two must be chosen alike. A
// failed call is traced and returns 0 but, unlike in StopTask, leaves the state as it was.
int COnDemandTask::PauseOrResume(bool resume) {
  const PauseResumeTexts& texts = resume ? kResumeTexts : kPauseTexts;
  if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, texts.started);
  if (ScanTask != nullptr) {
    try {
      const HVScanTaskIface* task = ScanTaskIface(ScanTask);
      HVResult result = resume ? task->TaskResume(ScanTask) : task->TaskPause(ScanTask);
      if (!HVFailed(result)) {
        if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, texts.done);
        return 1;
      }
      if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, texts.failed, TraceResult(result));
    } catch (const CLMemoryException& exception) {
      TraceException(exception, texts.exceptionLine);
    }
  }
  if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, texts.failure);
  return 0;
}

// Hands a new policy chunk to the existing scan task; the object, its receiver and its handler
// registration are kept.
int COnDemandTask::ReloadTask(const SettingsBlob* settings) {
  if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Reload task settings started.\n"));
  if (ScanTask != nullptr) {
    try {
      SetState(TS_RESTARTING);
      // Only the scan task's own chunk is passed on; report settings and the
      // forward list stay as Start applied them.
      const SettingsChunk* policy = FindSettingsChunk(settings, SETTINGS_SCAN_POLICY);
      if (policy != nullptr) {
        HVResult result = ScanTaskIface(ScanTask)->TaskReload(ScanTask, policy->Data(), policy->size);
        if (!HVFailed(result)) {
          if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Redaraz task restarted.\n"));
          // Set here directly once TaskReload succeeds, whereas StartTask leaves TS_RUNNING to the
          // scanner's event.
          SetState(TS_RUNNING);
          return 1;
        }
        if (TraceEnabled(1))
          Trace(1, QV_TAG_COMPONENT, QV_W("Redaraz task restarting FAILED. Error = %#x\n"),
                TraceResult(result));
      }
      // Reached both when the policy chunk is absent, in which case TaskReload was not called, and
      // when TaskReload failed.
      SetState(TS_FAILED);
    } catch (const CLMemoryException& exception) {
      TraceException(exception, kReloadExceptionLine);
    }
  }
  if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Reload task settings FAILURE.\n"));
  return 0;
}
