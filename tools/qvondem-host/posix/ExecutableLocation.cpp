/*
 * Finds the folder of the running program through /proc/self/exe and names the component's library
 * file; an unreadable link gives an empty folder.
 */
#include "tools/qvondem-host/ExecutableLocation.h"

#include <limits.h>
#include <unistd.h>

std::string ExecutableFolder() {
  char path[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) return std::string();
  // readlink adds no terminating zero, so the length must come from n.
  std::string full(path, size_t(n));
  size_t slash = full.rfind('/');
  return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

const char* ComponentFileName() { return "libQVOnDem.so"; }
