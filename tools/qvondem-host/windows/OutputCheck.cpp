/*
 * Tests whether a path can be written by opening and closing it, and turns a failure into a short
 * reason. It first tries to create the file, and falls back to opening it for append when it
 * already exists.
 */
#include "tools/qvondem-host/OutputCheck.h"

#include <windows.h>

#include <filesystem>

namespace {

std::string Reason(DWORD err) {
  switch (err) {
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_PATH_NOT_FOUND: return "No such file or directory";
    case ERROR_DISK_FULL: return "No space left on device";
    case ERROR_WRITE_PROTECT: return "Read-only file system";
    // Other codes keep their number, so a sharing violation reads "system error 32".
    default: return "system error " + std::to_string(err);
  }
}

}  // namespace

bool CheckOutputFile(const std::string& path, std::string& reason) {
  std::error_code ec;
  const std::filesystem::path name = std::filesystem::u8path(path);
  // Tested first because CreateFileW refuses a directory with access denied, which would read as a
  // permission problem.
  if (std::filesystem::is_directory(name, ec)) {
    reason = "Is a directory";
    return false;
  }
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    // CREATE_NEW succeeds only for a new file, so this removes nothing that existed before.
    DeleteFileW(name.c_str());
    return true;
  }
  DWORD err = GetLastError();
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
    file = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return true;
    }
    err = GetLastError();
  }
  reason = Reason(err);
  return false;
}
