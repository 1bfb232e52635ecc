// Builds the task settings blob that the host hands to Start and
// ReloadSettings. Header-only, so that a host program needs nothing but the
// installed include/ folder to make one.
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
  SETTINGS_CHUNK_SCAN = 1005,          // the scan task's own settings (ScanSettings.h)
  SETTINGS_CHUNK_REPORT_FILE = 1006,   // the report file name, zero-terminated
  SETTINGS_CHUNK_REPORT_LEVEL = 1008,  // the report level, 32-bit
  SETTINGS_CHUNK_FORWARD = 1009,       // the event codes forwarded to the host, 32-bit each
};

class SettingsBlobBuilder {
 public:
  void Add(uint32_t id, const std::vector<uint8_t>& data) { m_chunks.push_back(Chunk{id, data}); }
  // A zero-terminated string.
  void AddString(uint32_t id, const std::string& text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    Add(id, data);
  }
  void AddU32(uint32_t id, uint32_t value) {
    std::vector<uint8_t> data;
    Put(data, value);
    Add(id, data);
  }
  void AddU32List(uint32_t id, const std::vector<uint32_t>& values) {
    std::vector<uint8_t> data;
    for (uint32_t value : values) Put(data, value);
    Add(id, data);
  }

  std::vector<uint8_t> Build() const {
    uint32_t total = 16 + 8;  // header and the terminating chunk
    for (const Chunk& chunk : m_chunks) total += 8 + uint32_t(chunk.data.size());
    std::vector<uint8_t> out;
    out.reserve(total);
    Put(out, SETTINGS_BLOB_MAGIC);
    Put(out, 1);
    Put(out, total);
    Put(out, uint32_t(m_chunks.size()));
    for (const Chunk& chunk : m_chunks) {
      Put(out, chunk.id);
      Put(out, uint32_t(chunk.data.size()));
      out.insert(out.end(), chunk.data.begin(), chunk.data.end());
    }
    Put(out, 0);
    Put(out, 0);
    return out;
  }

 private:
  static void Put(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
  }

  struct Chunk {
    uint32_t id;
    std::vector<uint8_t> data;
  };
  std::vector<Chunk> m_chunks;
};
