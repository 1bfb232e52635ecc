#include "hostsim/hv_remote/ScanTaskJobs.h"

#include <string.h>

#include <map>
#include <memory>
#include <mutex>

#include "hostsim/hv_remote/Messages.h"
#include "hostsim/hv_remote/ScanTaskFailure.h"
#include "protocol/ScanSettings.h"
#include "scanner/ScanJob.h"

namespace hvsim {
namespace {

// Posts the scan's messages as the task's own, to the receivers registered for
// it, waiting for each delivery: a scan thread's messages on that thread (each
// scan thread is a framework thread of the task, so that a question waiting
// for its answer holds up no other object), the control thread's as jobs of
// the task's framework thread (run in place when that thread is idle).
class TaskPoster : public ScanMessagePoster {
 public:
  explicit TaskPoster(hOBJECT task) : m_task(task) {}

  void Post(uint32_t msgId, const std::vector<uint8_t>& buffer) override {
    std::vector<uint8_t> copy = buffer;  // a receiver may write into what it is given
    uint32_t length = uint32_t(copy.size());
    Deliver(msgId, nullptr, copy.empty() ? nullptr : copy.data(), &length);
  }

  std::vector<uint8_t> Ask(uint32_t msgId, const std::vector<uint8_t>& question) override {
    hOBJECT io = HVControlCreateIO(question);
    Deliver(msgId, io, nullptr, nullptr);
    std::vector<uint8_t> content = HVControlIOContent(io);
    HVControlCloseIO(io);
    return content;
  }

 private:
  void Deliver(uint32_t msgId, hOBJECT context, void* buffer, uint32_t* length) {
    if (ScanJob::OnScanThread()) {
      DeliverHere(m_task, HV_MSG_CLASS_TASK, msgId, context, buffer, length, false);
    } else {
      PostFromTaskThread(m_task, HV_MSG_CLASS_TASK, msgId, context, buffer, length);
    }
  }

  hOBJECT m_task;
};

struct TaskJob {
  explicit TaskJob(hOBJECT task) : poster(task), scan(poster) {}
  TaskPoster poster;
  ScanJob scan;
};

struct TaskJobs {
  std::mutex lock;
  std::map<hOBJECT, std::shared_ptr<TaskJob>> byTask;
};

TaskJobs& All() {
  static TaskJobs* all = new TaskJobs;
  return *all;
}

std::shared_ptr<TaskJob> Find(hOBJECT task, bool create) {
  TaskJobs& all = All();
  std::lock_guard<std::mutex> guard(all.lock);
  auto it = all.byTask.find(task);
  if (it != all.byTask.end()) return it->second;
  if (!create) return nullptr;
  std::shared_ptr<TaskJob> made = std::make_shared<TaskJob>(task);
  all.byTask[task] = made;
  return made;
}

// Why the last Start of a scan task failed (HVLastScanStartFailure); empty
// when it succeeded.
struct StartFailure {
  std::mutex lock;
  std::string reason;
};

StartFailure& LastStartFailure() {
  static StartFailure* failure = new StartFailure;
  return *failure;
}

void SetStartFailure(const std::string& reason) {
  StartFailure& failure = LastStartFailure();
  std::lock_guard<std::mutex> guard(failure.lock);
  failure.reason = reason;
}

HVResult StartScan(hOBJECT task, const void* data, uint32_t size) {
  if (data == nullptr || !IsScanSettings(data, size)) {
    // Not the scan task's settings: the call is taken and no scan starts.
    SetStartFailure(std::string());
    return 0;
  }
  std::shared_ptr<TaskJob> sim = Find(task, true);
  const int32_t result = sim->scan.Start(data, size);
  switch (result) {
    case SCAN_OK:
      SetStartFailure(std::string());
      break;
    case SCAN_E_ENGINE:
      SetStartFailure(sim->scan.EngineError().empty() ? std::string("the scan engine could not be made")
                                                      : sim->scan.EngineError());
      break;
    case SCAN_E_BUSY:
      SetStartFailure("a scan of this task is already running");
      break;
    case SCAN_E_BAD_SETTINGS:
      SetStartFailure("the scan settings are not valid");
      break;
    default:
      SetStartFailure("the scan could not start");
      break;
  }
  return result;
}

}  // namespace

HVResult RunScanTaskCall(hOBJECT task, HVOp op, const void* data, uint32_t size) {
  const bool settings = data != nullptr && IsScanSettings(data, size);
  switch (op) {
    case HVOp::TaskStart:
      return StartScan(task, data, size);
    case HVOp::TaskReload: {
      std::shared_ptr<TaskJob> sim = settings ? Find(task, false) : nullptr;
      return sim ? sim->scan.Reload(data, size) : 0;
    }
    case HVOp::TaskStop:
    case HVOp::TaskPause:
    case HVOp::TaskResume: {
      std::shared_ptr<TaskJob> sim = Find(task, false);
      if (!sim) return 0;
      if (op == HVOp::TaskStop) return sim->scan.Stop();
      if (op == HVOp::TaskPause) return sim->scan.Pause();
      return sim->scan.Resume();
    }
    default:
      return 0;
  }
}

void EndScanTaskJob(hOBJECT task) {
  std::shared_ptr<TaskJob> sim;
  {
    TaskJobs& all = All();
    std::lock_guard<std::mutex> guard(all.lock);
    auto it = all.byTask.find(task);
    if (it == all.byTask.end()) return;
    sim = it->second;
    all.byTask.erase(it);
  }
  sim.reset();  // the last reference: ends the scan and waits for its thread
}

}  // namespace hvsim

HV_API HVScanEngineInfo HVControlScanEngine(hOBJECT task) {
  std::shared_ptr<hvsim::TaskJob> sim = hvsim::Find(task, false);
  return sim ? sim->scan.EngineDescription() : EngineReport();
}

HV_API std::vector<std::string> HVControlScanObjectsBeingRead(hOBJECT task) {
  std::shared_ptr<hvsim::TaskJob> sim = hvsim::Find(task, false);
  if (!sim) return std::vector<std::string>();
  return sim->scan.ObjectsBeingRead();
}

HV_API bool HVControlPreloadScanEngine(const std::vector<uint8_t>& data, std::string& error) {
  ScanSettings settings;
  if (!DecodeScanSettings(data.data(), data.size(), settings)) {
    error = "the scan settings do not decode";
    return false;
  }
  return PreloadScanEngine(settings, error);
}

HV_API void HVControlReleasePreloadedScanEngines() { ReleasePreloadedScanEngines(); }

extern "C" HV_API size_t HVLastScanStartFailure(char* text, size_t size) {
  hvsim::StartFailure& failure = hvsim::LastStartFailure();
  std::lock_guard<std::mutex> guard(failure.lock);
  const std::string& reason = failure.reason;
  if (text != nullptr && size != 0) {
    const size_t copied = reason.size() < size - 1 ? reason.size() : size - 1;
    memcpy(text, reason.data(), copied);
    text[copied] = '\0';
  }
  return reason.size();
}
