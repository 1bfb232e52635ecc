// Builds the task settings blob that the host hands to Start.
//
// Layout, 32-bit little-endian words:
//   0   magic 0x42535651 ("QVSB" in the file's byte order)
//   4   version 1
//   8   total size of the blob in bytes, from offset 0
//   12  number of chunks, the terminating one not counted
//   16  chunks, each: id, data size, data; the list ends with a chunk of id 0
//       and size 0
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

enum : uint32_t {
  SETTINGS_BLOB_MAGIC = 0x42535651u,
  SETTINGS_CHUNK_SCAN = 1005,
  SETTINGS_CHUNK_REPORT_FILE = 1006,
  SETTINGS_CHUNK_REPORT_LEVEL = 1008,
  SETTINGS_CHUNK_FORWARD = 1009,
};

class SettingsBlobBuilder {
 public:
  void Add(uint32_t id, const std::vector<uint8_t>& data);
  // A zero-terminated string.
  void AddString(uint32_t id, const std::string& text);
  void AddU32(uint32_t id, uint32_t value);
  void AddU32List(uint32_t id, const std::vector<uint32_t>& values);

  std::vector<uint8_t> Build() const;

 private:
  struct Chunk {
    uint32_t id;
    std::vector<uint8_t> data;
  };
  std::vector<Chunk> m_chunks;
};
