// Which engine a scan task gets on this system: the built-in engine only, as
// libclamav is not part of this build.
#include "scanner/engines/BuiltInEngine.h"

std::unique_ptr<ScanEngine> MakeScanEngine(const ScanSettings& settings, std::string& error) {
  if (settings.engine == SCAN_ENGINE_CLAMAV || !settings.database.empty()) {
    error = "libclamav is not part of this build: only the built-in engine scans here";
    return nullptr;
  }
  if (settings.engine != SCAN_ENGINE_AUTO && settings.engine != SCAN_ENGINE_BUILT_IN) {
    error = "unknown scan engine " + std::to_string(settings.engine);
    return nullptr;
  }
  return std::unique_ptr<ScanEngine>(new BuiltInEngine);
}
