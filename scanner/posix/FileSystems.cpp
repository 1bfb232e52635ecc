/*
 * Tells file systems apart by the device number stat reports, links followed, and lists the system
 * folders by fixed path.
 */
#include "scanner/FileSystems.h"

#include <sys/stat.h>

bool FileSystemOf(const std::filesystem::path& path, uint64_t& id) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  id = uint64_t(info.st_dev);
  return true;
}

const std::vector<std::filesystem::path>& SystemFolders() {
  static const std::vector<std::filesystem::path> folders = {"/proc", "/sys", "/dev"};
  return folders;
}
