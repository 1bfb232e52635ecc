// Which engine a scan task gets on this system: libclamav when a database is
// named or libclamav's default folder holds one, the built-in engine when it
// is asked for or (with SCAN_ENGINE_AUTO) when there is no database.
#include "scanner/engines/BuiltInEngine.h"
#include "scanner/engines/clamav/ClamEngine.h"

std::unique_ptr<ScanEngine> MakeScanEngine(const ScanSettings& settings, std::string& error) {
  if (settings.engine == SCAN_ENGINE_BUILT_IN) {
    if (!settings.database.empty()) {
      error = "the built-in engine takes no signature database";
      return nullptr;
    }
    return std::unique_ptr<ScanEngine>(new BuiltInEngine);
  }
  if (settings.engine != SCAN_ENGINE_AUTO && settings.engine != SCAN_ENGINE_CLAMAV) {
    error = "unknown scan engine " + std::to_string(settings.engine);
    return nullptr;
  }
  std::string database = settings.database;
  if (database.empty()) {
    const std::string folder = ClamEngine::DefaultDatabaseFolder();
    if (!ClamEngine::FolderHoldsDatabase(folder)) {
      if (settings.engine == SCAN_ENGINE_AUTO) return std::unique_ptr<ScanEngine>(new BuiltInEngine);
      error = "no signature database in libclamav's folder " + folder + "; name one with --database";
      return nullptr;
    }
    database = folder;
  }
  return ClamEngine::Load(database, settings.engineFlags, error, settings.maxFileSize,
                          settings.maxScanSize);
}
