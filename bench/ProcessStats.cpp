/*
 * Finds the VmRSS line in /proc/self/status and turns its kilobytes into bytes.
 */
#include "bench/ProcessStats.h"

#include <fstream>
#include <string>

long long ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
