// Which engine a scan task gets on this system: libclamav when a database is
// named or libclamav's default folder holds one, the built-in engine when it
// is asked for or (with SCAN_ENGINE_AUTO) when there is no database.
#include "scanner/engines/BuiltInEngine.h"
#include "scanner/engines/EngineShelf.h"
#include "scanner/engines/clamav/ClamEngine.h"

namespace {

// Refused goes with an error text already written by Choose; the other two outcomes leave `error`
// untouched.
enum class Choice { BuiltIn, Clam, Refused };

// The engine `settings` ask for, and for libclamav the databases to load.
Choice Choose(const ScanSettings& settings, std::vector<std::string>& databases, std::string& error) {
  // A database named together with the built-in engine is refused, not ignored, so a caller never
  // believes signatures were used that were not.
  if (settings.engine == SCAN_ENGINE_BUILT_IN) {
    if (!settings.databases.empty()) {
      error = "the built-in engine takes no signature database";
      return Choice::Refused;
    }
    return Choice::BuiltIn;
  }
  if (settings.engine != SCAN_ENGINE_AUTO && settings.engine != SCAN_ENGINE_CLAMAV) {
    error = "unknown scan engine " + std::to_string(settings.engine);
    return Choice::Refused;
  }
  // Named databases are taken as given: nothing here checks that they exist, so a bad name shows
  // up only when ClamEngine uses the list.
  databases = settings.databases;
  if (databases.empty()) {
    const std::string folder = ClamEngine::DefaultDatabaseFolder();
    if (!ClamEngine::FolderHoldsDatabase(folder)) {
      // With no database named and none in the default folder, SCAN_ENGINE_AUTO gives BuiltIn,
      // while SCAN_ENGINE_CLAMAV gives Refused with an error naming the folder.
      if (settings.engine == SCAN_ENGINE_AUTO) return Choice::BuiltIn;
      error = "no signature database in libclamav's folder " + folder + "; name one with --database";
      return Choice::Refused;
    }
    databases.push_back(folder);
  }
  return Choice::Clam;
}

std::unique_ptr<ScanEngine> Make(const ScanSettings& settings, std::string& error) {
  std::vector<std::string> databases;
  switch (Choose(settings, databases, error)) {
    case Choice::BuiltIn:
      return std::unique_ptr<ScanEngine>(new BuiltInEngine);
    case Choice::Refused:
      return nullptr;
    case Choice::Clam:
      break;
  }
  return ClamEngine::Load(databases, settings, error);
}

}  // namespace

std::unique_ptr<ScanEngine> MakeScanEngine(const ScanSettings& settings, std::string& error) {
  bool shelved = false;
  std::unique_ptr<ScanEngine> engine = TakeShelvedEngine(settings, shelved, error);
  // `shelved` decides, not the pointer: a null engine with `shelved` set is returned as it is,
  // with no second try through Make.
  if (shelved) return engine;
  return Make(settings, error);
}

bool PreloadScanEngine(const ScanSettings& settings, std::string& error) {
  // The callback builds with Make, not MakeScanEngine, which would look on the shelf that is being
  // filled.
  return ShelveScanEngine(
      settings, [&](std::string& why) { return Make(settings, why); }, error);
}

std::vector<std::string> DatabasesLoadedFor(const ScanSettings& settings) {
  std::vector<std::string> databases;
  std::string error;
  // The error text is dropped here: a refusal and the built-in engine both give an empty list.
  if (Choose(settings, databases, error) != Choice::Clam) databases.clear();
  return databases;
}

bool DescribeScanEngine(const ScanSettings& settings, std::string& name, DatabaseInfo& info,
                        std::string& error) {
  std::vector<std::string> databases;
  switch (Choose(settings, databases, error)) {
    case Choice::BuiltIn: {
      BuiltInEngine builtIn;
      name = builtIn.Name();
      info = builtIn.Database();
      return true;
    }
    case Choice::Refused:
      return false;
    case Choice::Clam:
      break;
  }
  // The name is set before Describe runs, so it is filled in even when this returns false.
  name = ClamEngine::VersionName();
  return ClamEngine::Describe(databases, info, error);
}
