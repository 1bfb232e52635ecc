// The task instance: one on-demand scan driven by the host.
#pragma once

#include <stdint.h>

#include "Components/Windows/OnDemandComponent/TaskSettings.h"
#include "host/Halvic.h"
#include "host/RGClientDll.h"
#include "host/jrn.h"
#include "platform/Win32.h"
#include "platform/WideChar.h"
#include "runtime/Strings.h"

class ScanEvent;
class RequestBuffers;

// Task state codes sent to the host.
enum TaskState : uint32_t {
  TS_UNKNOWN = 0,
  TS_RUNNING = 1,
  TS_DONE = 2,
  TS_FAILED = 3,
  TS_ABORTED = 4,
  TS_PAUSED = 5,
  TS_STARTING = 6,
  TS_STOPING = 7,
  TS_ERREXEC = 8,
  TS_RESTARTING = 9,
};

class COnDemandTask : public RGCTaskInstance {
 public:
  explicit COnDemandTask(const char* serverName);
  // May raise the module heap's exception while giving memory back.
  ~COnDemandTask() noexcept(false);

  // Operation table: every slot is the task's own, so nothing the host
  // library's base does in its slots reaches the host.
  void DeletingDestructor(unsigned int flags) override;
  int Operation1(RGCArg, RGCArg) override;
  int Operation2(RGCArg, RGCArg) override;
  int Start(RGCArg, RGCArg settings) override;
  int Stop(RGCArg, RGCArg) override;
  int Pause(RGCArg, RGCArg) override;
  int Resume(RGCArg, RGCArg) override;
  int Operation7(RGCArg, RGCArg) override;
  int Operation8(RGCArg, RGCArg) override;
  int ReloadSettings(RGCArg, RGCArg settings) override;
  int Operation10(RGCArg, RGCArg) override;
  int Operation11(RGCArg, RGCArg) override;
  int Operation12(RGCArg, RGCArg) override;

  // Records a task state and reports it to the host. Never throws.
  void SetState(unsigned long state);
  static const WideChar* TaskStateName(unsigned long code);

  // True when the base class reported a usable construction.
  bool BaseConstructed() const { return m_constructed != 0; }

  // Settings.
  void ApplyForwardList(const SettingsBlob* settings);

  // Event report.
  void ApplyReportSettings(const SettingsBlob* settings);
  void WriteReportRecord(const ScanEvent& event);
  int LookupEventFilter(unsigned long code, int& recordType) const;

  // Scanner messages.
  void HandleScanEvent(const void* buffer, uint32_t size);
  void ForwardScanEvent(const ScanEvent& event, const void* buffer, uint32_t size);
  void HandleUserRequest(uint32_t requestCode, hOBJECT requestObject);
  int SendStatistics(const void* buffer, uint32_t size);

  // Members, in this order after the base.
  hOBJECT ScanTask;
  hOBJECT MsgReceiver;
  LONG volatile State;
  CJrnDB Report;
  NarrowString ReportFileName;
  uint32_t ReportOpen;
  int32_t ReportMask;
  uint32_t ReportColumn;
  EventCodeList ForwardList;

 private:
  int StartTask(const SettingsBlob* settings);
  bool LaunchScanTask(const SettingsBlob* settings);
  int StopTask();
  int PauseOrResume(bool resume);
  int ReloadTask(const SettingsBlob* settings);
  void HandleScanEventSteps(const void* buffer, uint32_t size);
  void AskHost(uint32_t requestCode, hOBJECT requestObject, RequestBuffers& buffers);
};

// The receive procedure of the task's message receiver.
int ReceiveMessage(hOBJECT receiver, uint32_t msgClass, uint32_t msgId, hOBJECT sender,
                   hOBJECT context, hOBJECT receivePoint, void* buffer, uint32_t* length);

// Names for trace lines; the empty text for a code without a name.
const WideChar* EventName(uint32_t code);
const WideChar* RequestName(uint32_t code);
