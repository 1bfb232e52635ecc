// What a scan job says of its last start, in one piece: the engine that
// scanned (the host's engine line, the engine in its machine-readable
// results) and on how many scan threads, or why no engine could be made.
#pragma once

#include <stdint.h>

#include <string>

struct EngineReport {
  std::string text;     // name, version and signature count ("libclamav 1.4.6, 2 signatures"); empty: none made
  std::string error;    // why the engine could not be made (the start then failed); empty otherwise
  std::string name;     // "built-in", "libclamav"; empty: none made
  std::string version;  // empty when it has none of its own
  uint32_t signatures = 0;
  uint32_t databaseVersion = 0;  // 0: the database has none
  int64_t databaseTime = 0;      // seconds since 1970 (UTC); 0: not known
  uint32_t scanThreads = 0;      // the scan threads of that scan (1: the control thread alone); 0: not known
  // The cache of clean verdicts of that scan (ScanSettings::cacheFile):
  uint64_t fromCache = 0;     // files counted scanned from it, not read
  std::string cacheWarning;   // why it was not used or stopped keeping verdicts; empty otherwise
};
