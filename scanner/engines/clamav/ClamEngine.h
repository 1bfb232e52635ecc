// The libclamav engine: a signature database loaded and compiled once, then
// scanned against from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scanner/engines/ScanEngine.h"

struct cl_scan_options;

struct cl_engine;

class ClamEngine : public ScanEngine {
 public:
  // Loads every one of `databases` (signature files or folders of them) into
  // one engine, set up as `settings` ask (engine flags, PUA categories,
  // limits). Null with a one-line reason naming the file when libclamav
  // refuses one or they hold no signature.
  static std::unique_ptr<ClamEngine> Load(const std::vector<std::string>& databases,
                                          const ScanSettings& settings, std::string& error);
  // One database, the given engine flags and size limits (0: libclamav's own).
  static std::unique_ptr<ClamEngine> Load(const std::string& database, uint32_t engineFlags,
                                          std::string& error, uint64_t maxFileSize = 0,
                                          uint64_t maxScanSize = 0);
  // The signatures, version and build time of `databases` without loading
  // them into an engine (libclamav's count and the headers of signed files).
  static bool Describe(const std::vector<std::string>& databases, DatabaseInfo& info,
                       std::string& error);
  // "libclamav 1.4.6": the library's name and version.
  static std::string VersionName();
  // libclamav's own default database folder.
  static std::string DefaultDatabaseFolder();
  // True when `folder` holds at least one file that looks like a signature
  // database (by its name's ending).
  static bool FolderHoldsDatabase(const std::string& folder);
  // For tests: `hook` is called with each database's name once it is held
  // open, before it is loaded (empty: none).
  static void SetHeldDatabaseHookForTests(std::function<void(const std::string&)> hook);

  // Files of up to this many bytes are read whole into a buffer of the
  // scanning thread (kept between its files) and scanned from memory; larger
  // ones libclamav reads through the descriptor.
  static constexpr uint64_t kMemoryScanMax = uint64_t(1) << 20;

  ~ClamEngine() override;
  std::string Name() const override;
  uint32_t SignatureCount() const override { return m_info.signatures; }
  DatabaseInfo Database() const override { return m_info; }
  bool CanDisinfect() const override { return false; }
  EngineVerdict ScanFile(FILE* file, const std::filesystem::path& path,
                         ScanProgress& progress) const override;

 private:
  struct Limits {
    uint64_t maxFileSize = 0, maxScanSize = 0, maxScanTimeMs = 0;
    uint32_t maxRecursion = 0, maxFiles = 0;
  };
  ClamEngine(cl_engine* engine, const DatabaseInfo& info, uint32_t engineFlags);
  // True when what the scan met comes near one of the engine's limits, so
  // that it may have stopped there.
  bool NearLimit(uint64_t fileSize, uint32_t deepest, size_t layers, uint64_t layerBytes) const;

  cl_engine* m_engine;
  DatabaseInfo m_info;
  uint32_t m_engineFlags;
  Limits m_limits;
  std::string m_tempFolder;  // libclamav's temporary files; empty: its default
};

// How libclamav names its heuristic results, and which outcome each is.
// Signature names (anything not beginning with "Heuristics.") are detections.
EngineOutcome OutcomeForDetectionName(const std::string& name);

// The libclamav options of `engineFlags`: clamscan's defaults with no
// options, and one row per option that changes them.
struct ClamScanOptions {
  uint32_t general = 0, parse = 0, heuristic = 0, mail = 0, dev = 0;
  uint32_t load = 0;  // CL_DB_* for cl_load
};
ClamScanOptions ClamOptionsFor(uint32_t engineFlags);
// libclamav's scan options for `wanted` (the load flags are not among them).
void FillClamScanOptions(const ClamScanOptions& wanted, struct cl_scan_options& options);

// True when the zip whose first bytes are `bytes` holds a member that is not
// encrypted and not empty (its local headers, read within `size`).
bool ZipHasReadableMember(const uint8_t* bytes, size_t size);
// The same for the zip of `size` bytes open as `fd`, reading its local
// headers only.
bool ZipFileHasReadableMember(int fd, uint64_t size);
