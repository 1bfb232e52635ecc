// Scoped temporary folder for tests, under the user's temporary folder.
#include "tests/support/TempDir.h"

#include "platform/Win32.h"

namespace {

// Removes a folder and everything in it; read-only files included.
void RemoveTree(const std::string& folder) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = entry.cFileName;
      // In a do-while loop, continue goes on to the FindNextFileA condition. Entering "." or ".."
      // would recurse without end or leave the folder.
      if (name == "." || name == "..") continue;
      std::string path = folder + "\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        // DeleteFileA refuses a read-only file, so the attribute is cleared first.
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
          SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(find, &entry));
    // Closed before the removal below, because an open search keeps the folder in use.
    FindClose(find);
  }
  RemoveDirectoryA(folder.c_str());
}

}  // namespace

TempDir::TempDir() {
  char base[MAX_PATH + 1] = {};
  DWORD length = GetTempPathA(sizeof(base), base);
  if (length == 0 || length > MAX_PATH) return;
  std::string folder(base, length);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  // Shared by the objects of the process: two folders made within the same tick still get
  // different names.
  static LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    wsprintfA(name, "\\qvtest-%lu-%lu-%ld", GetCurrentProcessId(), GetTickCount(),
              InterlockedIncrement(&counter));
    std::string candidate = folder + name;
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    // Just a name already taken is worth another attempt; after another error path_ stays empty
    // and the destructor removes nothing.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

std::string TempDir::File(const std::string& name) const { return path_ + "\\" + name; }
