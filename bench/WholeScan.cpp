/*
 * Runs one whole scan and checks its final statistics against the known tree; an empty string
 * means success, other text gives the reason. ComponentScan goes through the rig and also checks
 * the end state, the host's commands and the report, while NullReceiverScan creates the scan task
 * itself and waits for NullReceive to signal the end. Both share CheckStatistics and the same time
 * limit. NullReceiverScan keeps its state behind a global pointer, so only one may run at a time.
 */
#include "bench/WholeScan.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "hostsim/hv_remote/HVControl.h"
#include "protocol/ScanMessages.h"

namespace {

const unsigned long kStateDone = 2;
constexpr int kScanTimeoutSeconds = 600;

unsigned long long FileSize(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// lock guards finished and statistics, which NullReceive writes while NullReceiverScan waits.
struct NullRun {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::vector<uint8_t> statistics;
};
// The receiver function is given no pointer to caller data, so it finds the current run here. Set
// from before the task starts until the task and receiver are closed.
NullRun* g_nullRun = nullptr;

// Does nothing with a message but notice the end of the scan and keep the
// last statistics, to check the work afterwards.
int NullReceive(hOBJECT, uint32_t, uint32_t msgId, hOBJECT, hOBJECT, hOBJECT, void* buffer,
                uint32_t* length) {
  if (!buffer || !length || *length < 4) return 1;
  uint32_t first;
  memcpy(&first, buffer, 4);
  if (msgId == SCAN_MSG_STATISTICS) {
    std::lock_guard<std::mutex> hold(g_nullRun->lock);
    g_nullRun->statistics.assign(static_cast<uint8_t*>(buffer),
                                 static_cast<uint8_t*>(buffer) + *length);
  } else if (msgId == SCAN_MSG_EVENT &&
             (first == SCAN_EV_TASK_FINISHED || first == SCAN_EV_TASK_STOPPED)) {
    std::lock_guard<std::mutex> hold(g_nullRun->lock);
    g_nullRun->finished = true;
    // Notified under the lock, so the waiter cannot go on and drop the run before this call
    // returns.
    g_nullRun->done.notify_all();
  }
  return 1;
}

}  // namespace

std::vector<uint8_t> ScanSettingsFor(const std::string& root, ScanSettings base) {
  base.roots = {root};
  return EncodeScanSettings(base);
}

std::string CheckStatistics(const std::vector<uint8_t>& buffer, const ScanExpectation& expected) {
  ScanStatistics stats;
  if (!DecodeScanStatistics(buffer.data(), buffer.size(), stats)) return "no statistics";
  // Expected bytes of all ones mean that the byte count is not checked.
  if (!(stats.flags & SCAN_STAT_FINAL) || long(stats.objects) != expected.files ||
      (expected.bytes != ~0ull && stats.bytes != expected.bytes) ||
      long(stats.infected) != expected.infected || stats.errors != 0) {
    return "the scan's final statistics do not match the tree: " + std::to_string(stats.objects) +
           " objects, " + std::to_string(stats.bytes) + " bytes, " +
           std::to_string(stats.infected) + " infected, " + std::to_string(stats.errors) +
           " errors";
  }
  return std::string();
}

std::string ComponentScan(ComponentRig& rig, const std::vector<uint8_t>& settings,
                          const std::string& reportFile, const ScanExpectation& expected) {
  InstanceOptions options;
  options.reportFile = reportFile;
  options.forwardList = {SCAN_EV_INFECTED};
  options.scanSettings = settings;
  options.benchReceiver = false;
  BenchSink& sink = rig.Sink();
  sink.ClearRun();
  // The count is compared by difference: 4 infected files need at least 8 more commands.
  long commandsBefore = sink.Commands();
  RGCTaskInstance* instance = rig.StartInstance(options, nullptr);
  if (!instance) return rig.Error();
  unsigned long state = sink.WaitForFinalState(kScanTimeoutSeconds);
  rig.EndInstance(instance);
  // Measured and removed before the checks, so that a run that fails them leaves no report behind
  // either.
  unsigned long long report = FileSize(reportFile);
  std::error_code ignored;
  std::filesystem::remove(reportFile, ignored);
  if (state != kStateDone) return "the scan did not end in TS_DONE";
  std::string problem = CheckStatistics(sink.LastStatistics(), expected);
  if (!problem.empty()) return problem;
  // Each detection is forwarded, and the host is asked about it.
  if (sink.Commands() - commandsBefore < 2 * expected.infected) return "the host missed a detection";
  if (expected.infected > 0 && report == 0) return "no detection reached the report";
  return std::string();
}

std::string NullReceiverScan(const std::vector<uint8_t>& settings, const ScanExpectation& expected) {
  NullRun run;
  g_nullRun = &run;
  hOBJECT root = nullptr, task = nullptr, receiver = nullptr;
  // The chain stops at the first failure, leaving later handles null. The receiver is attached
  // before TaskStart, so that an early end is not missed.
  bool made = !HVFailed(HVGetRoot(&root)) &&
              !HVFailed(ObjectCreateQuick(root, &task, HV_IID_SCAN_TASK, HV_PID_SCAN_TASK, 0)) &&
              (receiver = AttachReceiver(task, HV_MSG_CLASS_TASK, &NullReceive)) != nullptr &&
              !HVFailed(ScanTaskIface(task)->TaskStart(task, settings.data(),
                                                       uint32_t(settings.size())));
  bool finished = false;
  if (made) {
    std::unique_lock<std::mutex> hold(run.lock);
    // The flag, not the wake-up, decides: if the scan ended before the wait, this returns at once.
    finished = run.done.wait_for(hold, std::chrono::seconds(kScanTimeoutSeconds),
                                 [&] { return run.finished; });
  }
  if (task) ObjectClose(task);
  if (receiver) ObjectClose(receiver);
  // Cleared only after both closes, as NullReceive uses the pointer without a null check.
  g_nullRun = nullptr;
  if (!made) return "cannot start the scan task";
  if (!finished) return "the scan did not end";
  return CheckStatistics(run.statistics, expected);
}
