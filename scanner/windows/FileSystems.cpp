#include "scanner/FileSystems.h"

#include <windows.h>

bool FileSystemOf(const std::filesystem::path& path, uint64_t& id) {
  // A folder opens only with backup semantics; reading its attributes needs
  // no access right.
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!ok) return false;
  id = info.dwVolumeSerialNumber;
  return true;
}

// Windows keeps its live state out of the file system's folders.
const std::vector<std::filesystem::path>& SystemFolders() {
  static const std::vector<std::filesystem::path> none;
  return none;
}
