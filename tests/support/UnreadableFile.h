// A file of the system that opens, shows a size, and whose reads fail (EIO):
// the fixture of the tests of read errors. (A file of /proc or /sys without a
// size, such as /proc/self/mem, is not read by the scan at all.) Empty when
// this system has none.
#pragma once

#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

inline std::string UnreadableSystemFile() {
#ifdef _WIN32
  return std::string();
#else
  static const char* const kCandidates[] = {"/sys/devices/system/cpu/cpu0/power/autosuspend_delay_ms"};
  for (const char* path : kCandidates) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    const int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    char byte = 0;
    const ssize_t got = read(fd, &byte, 1);
    close(fd);
    if (got < 0) return path;
  }
  return std::string();
#endif
}
