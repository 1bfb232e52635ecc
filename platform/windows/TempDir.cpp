// Scoped temporary folder for tests, under the user's temporary path.
#include "platform/TempDir.h"

#include <windows.h>

#include <filesystem>

// Creates a folder of its own and deletes it with its contents on destruction; if none could be
// made, `path_` stays empty and nothing is deleted.
TempDir::TempDir() {
  char base[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof(base), base);
  if (length == 0 || length > MAX_PATH) return;
  std::string folder(base, length);
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = folder + "\\qvtest-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetTickCount()) + "-" + std::to_string(attempt);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    // Only a taken name is worth another attempt; other errors would just repeat.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    // The error_code overload reports failures without throwing from the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
}

std::string TempDir::File(const std::string& name) const { return path_ + "\\" + name; }
