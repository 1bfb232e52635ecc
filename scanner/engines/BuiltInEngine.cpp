#include "scanner/engines/BuiltInEngine.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <system_error>

#include "scanner/engines/Signatures.h"

namespace {
const size_t kReadBlock = 64 * 1024;
}  // namespace

EngineVerdict BuiltInEngine::ScanFile(FILE* file, const std::filesystem::path&,
                                      ScanProgress& progress) const {
  EngineVerdict verdict;
  uint8_t head[SIGNATURE_HEAD_SIZE];
  size_t headSize = 0;
  int readError = 0;
  bool cut = false;  // the scan size limit stopped the reading before the end
  const uint64_t limit = progress.ScanSizeLimit();
  // Not zero-filled: every byte looked at was read first, and filling 64 KiB
  // for each file cost more than reading most of the files scanned.
  std::unique_ptr<uint8_t[]> block(new uint8_t[kReadBlock]);
  for (;;) {
    size_t want = kReadBlock;
    if (limit != 0 && limit - verdict.bytes < want) want = size_t(limit - verdict.bytes);
    if (want == 0) {
      cut = fgetc(file) != EOF;
      break;
    }
    errno = 0;
    const size_t got = fread(block.get(), 1, want, file);
    for (size_t i = 0; i < got && headSize < sizeof head; ++i) head[headSize++] = block[i];
    verdict.bytes += got;
    if (ferror(file)) {
      readError = errno != 0 ? errno : EIO;
      break;
    }
    if (got < want) break;
    if (!progress.Checkpoint(got)) {
      verdict.stopped = true;
      return verdict;
    }
  }
  EngineFinding finding;
  if (readError != 0) {
    finding.outcome = EngineOutcome::ReadError;
    finding.value = uint32_t(readError);
    finding.text = "cannot read file: " + std::error_code(readError, std::generic_category()).message();
  } else if (const ScanSignature* found = MatchSignature(head, headSize, verdict.bytes)) {
    finding.outcome = EngineOutcome::Detected;
    finding.value = found->id;
    finding.text = found->name;
  } else if (cut) {
    // Only a part was scanned: the file is not called clean.
    finding.outcome = EngineOutcome::LimitSkipped;
    finding.text = "scanned only the first " + std::to_string(limit) + " bytes (the scan size limit)";
  }
  verdict.findings.push_back(finding);
  return verdict;
}
