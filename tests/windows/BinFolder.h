// Where the built modules are: the folder of the running test program, which is
// where the build puts every DLL and program.
#pragma once

#include <string>

#include "platform/Win32.h"

inline std::string BinFolder() {
  char path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  std::string folder(path, length < sizeof(path) ? length : 0);
  size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

inline std::string BinPath(const std::string& name) { return BinFolder() + "\\" + name; }
