#include "scanner/engines/EngineShelf.h"

#include <map>
#include <mutex>

namespace {

// Scans with an engine owned by the shelf and by every scan that took it.
class SharedEngine : public ScanEngine {
 public:
  explicit SharedEngine(std::shared_ptr<const ScanEngine> engine) : m_engine(std::move(engine)) {}
  std::string Name() const override { return m_engine->Name(); }
  uint32_t SignatureCount() const override { return m_engine->SignatureCount(); }
  DatabaseInfo Database() const override { return m_engine->Database(); }
  bool CanDisinfect() const override { return m_engine->CanDisinfect(); }
  EngineVerdict ScanFile(FILE* file, const std::filesystem::path& path,
                         ScanProgress& progress) const override {
    return m_engine->ScanFile(file, path, progress);
  }

 private:
  std::shared_ptr<const ScanEngine> m_engine;
};

struct Shelved {
  std::shared_ptr<const ScanEngine> engine;
  std::string error;
};

std::mutex& ShelfLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: usable to the very end
  return *lock;
}

// What no scan took is freed as the process ends (a taken engine is no
// longer here), so that its temporary folder goes too.
std::map<std::string, Shelved>& Shelf() {
  static std::map<std::string, Shelved> shelf;
  return shelf;
}

}  // namespace

std::string EngineKey(const ScanSettings& settings) {
  ScanSettings engineOnly;
  CopyEngineChoice(settings, engineOnly);
  engineOnly.maxFileSize = settings.maxFileSize;
  engineOnly.maxScanSize = settings.maxScanSize;
  const std::vector<uint8_t> bytes = EncodeScanSettings(engineOnly);
  return std::string(bytes.begin(), bytes.end());
}

bool ShelveScanEngine(const ScanSettings& settings,
                      const std::function<std::unique_ptr<ScanEngine>(std::string&)>& make,
                      std::string& error) {
  const std::string key = EngineKey(settings);
  {
    std::lock_guard<std::mutex> hold(ShelfLock());
    const auto kept = Shelf().find(key);
    if (kept != Shelf().end()) {
      error = kept->second.error;
      return kept->second.engine != nullptr;
    }
  }
  Shelved made;
  std::unique_ptr<ScanEngine> engine = make(made.error);
  made.engine = std::move(engine);
  if (!made.engine && made.error.empty()) made.error = "the scan engine cannot be made";
  error = made.error;
  const bool ok = made.engine != nullptr;
  std::lock_guard<std::mutex> hold(ShelfLock());
  Shelf().emplace(key, std::move(made));
  return ok;
}

void ReleasePreloadedScanEngines() {
  std::map<std::string, Shelved> released;
  {
    std::lock_guard<std::mutex> hold(ShelfLock());
    released.swap(Shelf());
  }
  // The engines are freed here, outside the lock.
}

std::unique_ptr<ScanEngine> TakeShelvedEngine(const ScanSettings& settings, bool& found,
                                              std::string& error) {
  Shelved taken;
  {
    std::lock_guard<std::mutex> hold(ShelfLock());
    const auto kept = Shelf().find(EngineKey(settings));
    found = kept != Shelf().end();
    if (!found) return nullptr;
    // Taken off the shelf: the scan that takes it holds the last reference,
    // and the engine (its temporary folder too) goes when that scan lets go.
    taken = std::move(kept->second);
    Shelf().erase(kept);
  }
  if (!taken.engine) {
    error = taken.error;
    return nullptr;
  }
  return std::unique_ptr<ScanEngine>(new SharedEngine(std::move(taken.engine)));
}
