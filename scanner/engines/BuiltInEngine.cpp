#include "scanner/engines/BuiltInEngine.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "scanner/engines/Signatures.h"

namespace {
const size_t kReadBlock = 64 * 1024;

// Test hook: a file of this name (QV_TEST_ENGINE_NEVER_RETURNS in the
// environment) is scanned by a call that never returns, as a read of a
// device that never answers would be; the tests of stops that must end the
// tool anyway use it. With QV_TEST_ENGINE_NEVER_RETURNS_MARK naming a file,
// that file is made once the call has begun, so that a test knows the read is
// under way before it stops the scan.
bool NeverReturnsFor(const std::filesystem::path& path) {
  static const std::string name = [] {
    const char* value = getenv("QV_TEST_ENGINE_NEVER_RETURNS");
    return std::string(value != nullptr ? value : "");
  }();
  return !name.empty() && path.filename().u8string() == name;
}

void MarkNeverReturningCall() {
  const char* mark = getenv("QV_TEST_ENGINE_NEVER_RETURNS_MARK");
  if (mark == nullptr || *mark == '\0') return;
  if (FILE* file = fopen(mark, "wb")) fclose(file);
}
}  // namespace

EngineVerdict BuiltInEngine::ScanFile(FILE* file, const std::filesystem::path& path,
                                      ScanProgress& progress) const {
  if (NeverReturnsFor(path)) {
    MarkNeverReturningCall();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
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
