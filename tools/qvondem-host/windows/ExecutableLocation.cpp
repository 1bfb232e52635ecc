/*
 * Finds the folder of the running program from its module path and names the component's library
 * file.
 */
#include "tools/qvondem-host/ExecutableLocation.h"

#include <windows.h>

std::string ExecutableFolder() {
  char path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A result of MAX_PATH means the path was cut off.
  if (n == 0 || n >= MAX_PATH) return std::string();
  std::string full(path, n);
  size_t slash = full.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

const char* ComponentFileName() { return "QVOnDem.dll"; }
