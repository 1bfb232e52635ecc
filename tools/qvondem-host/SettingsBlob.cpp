/*
 * Gathers settings chunks in the order they are added and lays them out as one blob. The typed
 * adders encode their value to bytes and go through Add.
 */
#include "tools/qvondem-host/SettingsBlob.h"

#include "hostsim/hv_remote/ScanWire.h"

void SettingsBlobBuilder::Add(uint32_t id, const std::vector<uint8_t>& data) {
  m_chunks.push_back(Chunk{id, data});
}

void SettingsBlobBuilder::AddString(uint32_t id, const std::string& text) {
  std::vector<uint8_t> data(text.begin(), text.end());
  // The terminator counts in the chunk's size: "ab" is stored as 3 bytes.
  data.push_back(0);
  Add(id, data);
}

void SettingsBlobBuilder::AddU32(uint32_t id, uint32_t value) {
  ScanByteWriter out;
  out.U32(value);
  Add(id, out.Result());
}

void SettingsBlobBuilder::AddU32List(uint32_t id, const std::vector<uint32_t>& values) {
  ScanByteWriter out;
  for (uint32_t value : values) out.U32(value);
  Add(id, out.Result());
}

std::vector<uint8_t> SettingsBlobBuilder::Build() const {
  // Computed first because the header holding it precedes the chunks. One 32-bit chunk gives 24 +
  // 8 + 4 = 36.
  uint32_t total = 16 + 8;  // header and the terminating chunk
  for (const Chunk& chunk : m_chunks) total += 8 + uint32_t(chunk.data.size());
  ScanByteWriter out;
  out.U32(SETTINGS_BLOB_MAGIC);
  out.U32(1);
  out.U32(total);
  out.U32(uint32_t(m_chunks.size()));
  for (const Chunk& chunk : m_chunks) {
    out.U32(chunk.id);
    out.U32(uint32_t(chunk.data.size()));
    out.Bytes(chunk.data.data(), chunk.data.size());
  }
  out.U32(0);
  out.U32(0);
  return out.Result();
}
