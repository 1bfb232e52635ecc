// The simulated scan task's own settings, carried as the data of task
// settings chunk 1005 (the component passes that data through unread).
//
// Layout, 32-bit little-endian words, no padding:
//
//   offset  size  field
//   0       4     magic 0x31535651 ("QVS1" in the file's byte order)
//   4       4     flags: bit 0 descend into subfolders
//   8       4     pause after each object, in milliseconds (0: none)
//   12      4     statistics interval in milliseconds (0: the default, 100)
//   16      4+L   quarantine folder: byte count L, then L bytes of UTF-8 (L 0: none)
//   20+L    4     root count n
//   ...           n roots, each a byte count and that many bytes of UTF-8:
//                 a folder is walked, a file is scanned on its own
//
// Data that does not begin with the magic is not for the simulation; data that
// begins with it but does not decode within its size is refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "hostsim/hv_remote/ScanWire.h"

enum : uint32_t {
  SCAN_SETTINGS_MAGIC = 0x31535651u,
  SCAN_FLAG_RECURSE = 1u,
  SCAN_DEFAULT_STATISTICS_MS = 100u,
};

struct ScanSettings {
  uint32_t flags = SCAN_FLAG_RECURSE;
  uint32_t objectDelayMs = 0;
  uint32_t statisticsIntervalMs = SCAN_DEFAULT_STATISTICS_MS;
  std::string quarantineDir;       // UTF-8; empty: quarantining fails
  std::vector<std::string> roots;  // UTF-8 paths
};

inline std::vector<uint8_t> EncodeScanSettings(const ScanSettings& settings) {
  ScanByteWriter out;
  out.U32(SCAN_SETTINGS_MAGIC);
  out.U32(settings.flags);
  out.U32(settings.objectDelayMs);
  out.U32(settings.statisticsIntervalMs);
  out.SizedString(settings.quarantineDir);
  out.U32(uint32_t(settings.roots.size()));
  for (const std::string& root : settings.roots) out.SizedString(root);
  return out.Result();
}

// True when the data begins with the settings magic.
inline bool IsScanSettings(const void* data, size_t size) {
  ScanByteReader in(data, size);
  return in.U32() == SCAN_SETTINGS_MAGIC && !in.Failed();
}

// False (and `settings` untouched) when the data is not complete settings.
inline bool DecodeScanSettings(const void* data, size_t size, ScanSettings& settings) {
  ScanByteReader in(data, size);
  if (in.U32() != SCAN_SETTINGS_MAGIC || in.Failed()) return false;
  ScanSettings decoded;
  decoded.flags = in.U32();
  decoded.objectDelayMs = in.U32();
  decoded.statisticsIntervalMs = in.U32();
  if (decoded.statisticsIntervalMs == 0) decoded.statisticsIntervalMs = SCAN_DEFAULT_STATISTICS_MS;
  decoded.quarantineDir = in.SizedString();
  uint32_t count = in.U32();
  if (in.Failed()) return false;
  // Every root takes at least its 4-byte count: a larger count cannot be real.
  if (count > in.Remaining() / 4) return false;
  for (uint32_t i = 0; i < count; ++i) {
    decoded.roots.push_back(in.SizedString());
    if (in.Failed()) return false;
  }
  settings = decoded;
  return true;
}
