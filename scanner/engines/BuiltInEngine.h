// The built-in engine: the one test signature of Signatures.h, matched on the
// first bytes of a file while the whole file is read in 64 KiB blocks.
#pragma once

#include "scanner/engines/ScanEngine.h"

class BuiltInEngine : public ScanEngine {
 public:
  std::string Name() const override { return "built-in"; }
  uint32_t SignatureCount() const override { return 1; }
  bool CanDisinfect() const override { return true; }
  EngineVerdict ScanFile(FILE* file, const std::filesystem::path& path,
                         ScanProgress& progress) const override;
};
