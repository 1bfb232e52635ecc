// Scoped temporary folder for tests.
#include "tests/support/TempDir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

// Makes a folder with a unique name under TMPDIR, or /tmp when that is unset or empty, and deletes
// it with its contents on destruction.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvtest-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) {
    path_ = buffer.data();
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

std::string TempDir::File(const std::string& name) const {
  return path_ + "/" + name;
}
