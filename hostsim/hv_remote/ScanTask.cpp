/*
 * Carries out the control calls on scan tasks and keeps a history of them for each handle. The
 * entries of the control table share one path, which logs the call, lets a test fail it, checks
 * the handle and the arguments, records a copy of the data and only then runs the scan job. The
 * history sits behind one mutex and is handed out as copies. A task owns the framework thread its
 * messages run on, while objects of other kinds share one.
 */
#include "hostsim/hv_remote/ScanTask.h"

#include <map>
#include <mutex>

#include "hostsim/hv_remote/CallLog.h"
#include "hostsim/hv_remote/Faults.h"
#include "hostsim/hv_remote/Messages.h"
#include "hostsim/hv_remote/ScanTaskJobs.h"

namespace hvsim {
namespace {

// What was asked of every scan task, by handle; kept after a task is closed so
// that a test can look at it afterwards.
struct ScanTaskRecords {
  std::mutex lock;
  std::map<hOBJECT, std::vector<HVScanTaskCall>> calls;
  hOBJECT last = nullptr;
};

// Allocated once and never deleted, so a call made during static destruction still finds a live
// mutex and map.
ScanTaskRecords& Records() {
  static ScanTaskRecords* records = new ScanTaskRecords;
  return *records;
}

// The bytes are copied before the lock is taken, so the lock covers only the insertion.
void Record(hOBJECT task, HVOp op, const void* data, uint32_t size) {
  HVScanTaskCall call;
  call.op = op;
  if (data != nullptr && size != 0) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    call.data.assign(bytes, bytes + size);
  }
  ScanTaskRecords& r = Records();
  std::lock_guard<std::mutex> guard(r.lock);
  r.calls[task].push_back(std::move(call));
}

// One task operation: counted, possibly failed by a test, then recorded.
// Only calls that go ahead are recorded.
HVResult TaskCall(HVOp op, hOBJECT task, const void* data, uint32_t size) {
  if (op == HVOp::TaskStart || op == HVOp::TaskReload) {
    LogCall(op, task, {size});
  } else {
    LogCall(op, task, {});
  }
  // The call is already logged, so one failed here shows in the call log but not in the records.
  HVResult result = EnterOp(op);
  if (result < 0) return result;
  if (!LookupAs<ScanTaskObject>(task, Kind::ScanTask)) return HV_E_INVALID_HANDLE;
  // Null with size 0 passes as empty data; null with size 16 is refused.
  if (data == nullptr && size != 0) return HV_E_INVALID_ARGUMENT;
  // Recorded before it runs, so a job that fails still leaves its record. The lock is free again
  // by then, so code run by the job can read the records.
  Record(task, op, data, size);
  return RunScanTaskCall(task, op, data, size);
}

HVResult TaskStart(hOBJECT task, const void* data, uint32_t size) {
  return TaskCall(HVOp::TaskStart, task, data, size);
}
HVResult TaskStop(hOBJECT task) { return TaskCall(HVOp::TaskStop, task, nullptr, 0); }
HVResult TaskPause(hOBJECT task) { return TaskCall(HVOp::TaskPause, task, nullptr, 0); }
HVResult TaskResume(hOBJECT task) { return TaskCall(HVOp::TaskResume, task, nullptr, 0); }
HVResult TaskReload(hOBJECT task, const void* data, uint32_t size) {
  return TaskCall(HVOp::TaskReload, task, data, size);
}

// Filled by position: entries with the same signature, such as TaskPause and TaskResume, could be
// swapped without a compile error.
const HVScanTaskIface kScanTaskIface = {TaskStart, TaskStop, TaskPause, TaskResume, TaskReload};

std::shared_ptr<FrameworkThread> SharedThread() {
  static std::shared_ptr<FrameworkThread>* thread =
      new std::shared_ptr<FrameworkThread>(std::make_shared<FrameworkThread>());
  return *thread;
}

}  // namespace

ScanTaskObject::ScanTaskObject()
    : FrameworkObject(Kind::ScanTask), m_thread(std::make_shared<FrameworkThread>()) {}

void ScanTaskObject::OnAdded(hOBJECT self) {
  m_self = self;
  ScanTaskRecords& r = Records();
  std::lock_guard<std::mutex> guard(r.lock);
  r.last = self;
  // Makes an empty entry; a handle value seen before keeps its earlier calls.
  r.calls[self];
}

// Messages queued before the close are still delivered (to no receiver, as
// the close has dropped the registrations) so that no poster waits forever.
void ScanTaskObject::OnClose() {
  // The job ends first because its control thread posts through m_thread and waits for each
  // delivery.
  EndScanTaskJob(m_self);
  m_thread->Stop();
}

Created CreateScanTaskObject() {
  return Created{std::make_shared<ScanTaskObject>(), &kScanTaskIface};
}

std::shared_ptr<FrameworkThread> MessageThreadFor(hOBJECT target) {
  std::shared_ptr<FrameworkObject> object = Lookup(target, true);
  if (!object) return nullptr;
  if (object->GetKind() == Kind::ScanTask)
    return std::static_pointer_cast<ScanTaskObject>(object)->Thread();
  return SharedThread();
}

void ClearScanTaskRecords() {
  ScanTaskRecords& r = Records();
  std::lock_guard<std::mutex> guard(r.lock);
  r.calls.clear();
  r.last = nullptr;
}

}  // namespace hvsim

HV_API hOBJECT HVControlLastScanTask() {
  hvsim::ScanTaskRecords& r = hvsim::Records();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.last;
}

// An unknown handle and a task without calls both give an empty vector.
HV_API std::vector<HVScanTaskCall> HVControlScanTaskCalls(hOBJECT task) {
  hvsim::ScanTaskRecords& r = hvsim::Records();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.calls.find(task);
  return it == r.calls.end() ? std::vector<HVScanTaskCall>() : it->second;
}
