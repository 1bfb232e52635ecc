// The libclamav engine: a signature database loaded and compiled once, then
// scanned against from any number of threads.
#pragma once

#include <memory>
#include <string>

#include "scanner/engines/ScanEngine.h"

struct cl_engine;

class ClamEngine : public ScanEngine {
 public:
  // Loads `database` (a signature file or a folder of them). Null with a
  // one-line reason naming the file when libclamav refuses it or it holds no
  // signature. Limits of 0 keep libclamav's own.
  static std::unique_ptr<ClamEngine> Load(const std::string& database, uint32_t engineFlags,
                                          std::string& error, uint64_t maxFileSize = 0,
                                          uint64_t maxScanSize = 0);
  // libclamav's own default database folder.
  static std::string DefaultDatabaseFolder();
  // True when `folder` holds at least one file that looks like a signature
  // database (by its name's ending).
  static bool FolderHoldsDatabase(const std::string& folder);

  // Files of up to this many bytes are read whole into a buffer of the
  // scanning thread (kept between its files) and scanned from memory; larger
  // ones libclamav reads through the descriptor.
  static constexpr uint64_t kMemoryScanMax = uint64_t(1) << 20;

  ~ClamEngine() override;
  std::string Name() const override;
  uint32_t SignatureCount() const override { return m_signatures; }
  bool CanDisinfect() const override { return false; }
  EngineVerdict ScanFile(FILE* file, const std::filesystem::path& path,
                         ScanProgress& progress) const override;

 private:
  ClamEngine(cl_engine* engine, uint32_t signatures, uint32_t engineFlags);

  cl_engine* m_engine;
  uint32_t m_signatures;
  uint32_t m_engineFlags;
};

// How libclamav names its heuristic results, and which outcome each is.
// Signature names (anything not beginning with "Heuristics.") are detections.
EngineOutcome OutcomeForDetectionName(const std::string& name);
