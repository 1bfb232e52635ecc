/*
 * Passes each call on to the HVControl and JrnControl functions and keeps no state of its own;
 * what concerns the last scan looks its task up anew on every call.
 */
#include "tools/qvondem-host/StandInHost.h"

#include "hostsim/hv_remote/HVControl.h"
#include "hostsim/jrn/JrnControl.h"

namespace {

// The component's registry key, where it reads its trace settings.
const char kRegistryKey[] = "Software\\QuenvarLab\\Components\\101";

}  // namespace

std::vector<std::string> ObjectsStillBeingRead() {
  return HVControlScanObjectsBeingRead(HVControlLastScanTask());
}

EngineReport LastScanEngine() { return HVControlScanEngine(HVControlLastScanTask()); }

bool PreloadScanEngine(const std::vector<uint8_t>& settings, std::string& error) {
  return HVControlPreloadScanEngine(settings, error);
}

void ReleasePreloadedScanEngine() { HVControlReleasePreloadedScanEngines(); }

ReportWriteFailures ReportFailuresSoFar() {
  ReportWriteFailures failures;
  failures.creates = JrnControlFailedCreates();
  failures.inserts = JrnControlFailedInserts();
  return failures;
}

// The level has its own flag because 0 can be written too: an empty file with hasLevel true and
// level 0 sets TraceLevel to 0 and leaves TraceFile untouched.
void SetTraceSettings(const std::string& file, bool hasLevel, uint32_t level) {
  if (!file.empty()) HVControlRegistrySetString(kRegistryKey, "TraceFile", file.c_str());
  if (hasLevel) HVControlRegistrySetDWord(kRegistryKey, "TraceLevel", level);
}
