/*
 * Opens a file for unbuffered binary reading; null on failure.
 */
#include "hostsim/hv_remote/ScanFileOpen.h"

FILE* OpenFileForScan(const std::filesystem::path& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file) setvbuf(file, nullptr, _IONBF, 0);
  return file;
}
