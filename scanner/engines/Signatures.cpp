/*
 * Rebuilds the test string from reversed pieces, once per process, and compares a file's head with
 * it; a match points to a static record that callers must not free.
 */
#include "scanner/engines/Signatures.h"

#include <string.h>

#include <algorithm>

namespace {

const ScanSignature kTestFile = {1, "EICAR-Test-File"};

// Each piece is stored back to front; TestVirusString turns them round.
const char* const kReversedPieces[] = {
    "PA@%P!O5X", "45XZP\\4[", "}7)CC7)^P(", "-RACIE$", "-DRADNATS",
    "-SURIVITNA", "-TSET", "!ELIF", "*H+H$",
};

bool IsTrailingSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x1A;
}

}  // namespace

std::string TestVirusString() {
  std::string text;
  for (const char* piece : kReversedPieces) {
    std::string part(piece);
    std::reverse(part.begin(), part.end());
    text += part;
  }
  return text;
}

const ScanSignature* MatchSignature(const uint8_t* head, size_t headSize, uint64_t fileSize) {
  static const std::string pattern = TestVirusString();
  // The whole file must be in head: the size cap and this check keep the reads below within it.
  if (head == nullptr || fileSize > SIGNATURE_HEAD_SIZE || headSize < fileSize) return nullptr;
  if (fileSize < pattern.size()) return nullptr;
  if (memcmp(head, pattern.data(), pattern.size()) != 0) return nullptr;
  // For a 70-byte file this checks bytes 68 and 69.
  for (size_t i = pattern.size(); i < fileSize; ++i) {
    if (!IsTrailingSpace(head[i])) return nullptr;
  }
  return &kTestFile;
}
