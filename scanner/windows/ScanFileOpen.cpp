#include "scanner/ScanFileOpen.h"

#include <wchar.h>

FILE* OpenFileForScan(const std::filesystem::path& path) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file) setvbuf(file, nullptr, _IONBF, 0);
  return file;
}
