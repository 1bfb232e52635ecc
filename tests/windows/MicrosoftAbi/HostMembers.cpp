// One use of every C++ member of the host libraries' classes, compiled by the
// name check with GCC and with clang for the Microsoft C++ ABI; the members
// each compiler then imports are the names that the two ABIs give the same
// declarations.
//
// With QV_COMPONENT_MEMBERS_ONLY the uses are exactly the component's: a task
// class derived from RGCTaskInstance that overrides all 13 slots, holds a
// CJrnDB by value and calls the four calls back to the host and CJrnDB's
// Create, Close and Insert. Without it the base's own operations are used too.
#include "host/RGClientDll.h"
#include "host/jrn.h"

class ProbeTask : public RGCTaskInstance {
 public:
  ProbeTask();
  ~ProbeTask();
#if defined(QV_COMPONENT_MEMBERS_ONLY)
#if !QV_MICROSOFT_CXX_ABI
  void DeletingDestructor(unsigned int flags) override;
#endif
  int Operation1(RGCArg, RGCArg) override;
  int Operation2(RGCArg, RGCArg) override;
  int Start(RGCArg, RGCArg) override;
  int Stop(RGCArg, RGCArg) override;
  int Pause(RGCArg, RGCArg) override;
  int Resume(RGCArg, RGCArg) override;
  int Operation7(RGCArg, RGCArg) override;
  int Operation8(RGCArg, RGCArg) override;
  int ReloadSettings(RGCArg, RGCArg) override;
  int Operation10(RGCArg, RGCArg) override;
  int Operation11(RGCArg, RGCArg) override;
  int Operation12(RGCArg, RGCArg) override;
#endif
  int CallHost(void* buffer);

  CJrnDB Report;
};

ProbeTask::ProbeTask() : RGCTaskInstance(21, "", nullptr, nullptr), Report() {}
ProbeTask::~ProbeTask() {}

#if defined(QV_COMPONENT_MEMBERS_ONLY)
#if !QV_MICROSOFT_CXX_ABI
void ProbeTask::DeletingDestructor(unsigned int) { this->ProbeTask::~ProbeTask(); }
#endif
int ProbeTask::Operation1(RGCArg, RGCArg) { return 1; }
int ProbeTask::Operation2(RGCArg, RGCArg) { return 1; }
int ProbeTask::Start(RGCArg, RGCArg) { return 1; }
int ProbeTask::Stop(RGCArg, RGCArg) { return 1; }
int ProbeTask::Pause(RGCArg, RGCArg) { return 1; }
int ProbeTask::Resume(RGCArg, RGCArg) { return 1; }
int ProbeTask::Operation7(RGCArg, RGCArg) { return 1; }
int ProbeTask::Operation8(RGCArg, RGCArg) { return 1; }
int ProbeTask::ReloadSettings(RGCArg, RGCArg) { return 1; }
int ProbeTask::Operation10(RGCArg, RGCArg) { return 1; }
int ProbeTask::Operation11(RGCArg, RGCArg) { return 1; }
int ProbeTask::Operation12(RGCArg, RGCArg) { return 1; }
#endif

int ProbeTask::CallHost(void* buffer) {
  unsigned long size = 0;
  void* reply = nullptr;
  RGClientSendStatus(1);
  RGClientImpersonate();
  RGClientSendCustomCommandSync(buffer, 4, &reply, &size);
  RGClientSendStatisticsEx(buffer, 4);
  const TJrnField fields[1] = {};
  const TJrnIndex indexes[1] = {};
  const void* data[1] = {buffer};
  const uint32_t sizes[1] = {4};
  if (Report.Create("", 1, fields, 1, indexes, 2, 4)) Report.Insert(data, sizes, 1);
  Report.Close();
  return 1;
}
