// Which engine a scan task gets on this system: the built-in engine only, as
// libclamav is not part of this build.
#include "scanner/engines/BuiltInEngine.h"

namespace {

bool Refused(const ScanSettings& settings, std::string& error) {
  if (settings.engine == SCAN_ENGINE_CLAMAV || !settings.databases.empty()) {
    error = "libclamav is not part of this build: only the built-in engine scans here";
    return true;
  }
  if (settings.engine != SCAN_ENGINE_AUTO && settings.engine != SCAN_ENGINE_BUILT_IN) {
    error = "unknown scan engine " + std::to_string(settings.engine);
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<ScanEngine> MakeScanEngine(const ScanSettings& settings, std::string& error) {
  if (Refused(settings, error)) return nullptr;
  return std::unique_ptr<ScanEngine>(new BuiltInEngine);
}

// The built-in engine has nothing to load.
bool PreloadScanEngine(const ScanSettings& settings, std::string& error) {
  return !Refused(settings, error);
}

std::vector<std::string> DatabasesLoadedFor(const ScanSettings&) { return {}; }

bool DescribeScanEngine(const ScanSettings& settings, std::string& name, DatabaseInfo& info,
                        std::string& error) {
  if (Refused(settings, error)) return false;
  BuiltInEngine builtIn;
  name = builtIn.Name();
  info = builtIn.Database();
  return true;
}
