// The host's task settings: a header and a list of id-size-data chunks, looked
// up by id; and the growable list of event codes filled from chunk 1009.
#pragma once

#include <stdint.h>

#pragma pack(push, 1)
// The blob as it lies in the host's memory. Chunks start at offset 16.
struct SettingsBlob {
  uint32_t header[2];
  uint32_t totalSize;  // bytes from offset 0; bounds the walk
  uint32_t header2;
};

// One chunk, at any byte offset: id (0 marks the last chunk), size, then data.
struct SettingsChunk {
  uint32_t id;
  uint32_t size;

  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this) + 8; }
};
#pragma pack(pop)

// Chunk ids the component reads.
enum : uint32_t {
  SETTINGS_SCAN_POLICY = 1005,  // the scan task's own settings, passed on unread
  SETTINGS_REPORT_FILE = 1006,  // report file name, NUL-terminated ANSI text
  SETTINGS_REPORT_LEVEL = 1008, // report level, 32-bit, zero or not
  SETTINGS_FORWARD_LIST = 1009, // 32-bit event codes to forward to the host
};

// The first chunk with `id`, or null. Only chunks whose header and data lie
// wholly inside the blob's total size are found.
const SettingsChunk* FindSettingsChunk(const SettingsBlob* blob, uint32_t id);
// The chunk after `chunk`, or null after a chunk whose id is 0.
const SettingsChunk* NextSettingsChunk(const SettingsChunk* chunk);

// A growable array of 32-bit event codes on the module heap.
class EventCodeList {
 public:
  EventCodeList() = default;
  ~EventCodeList();
  EventCodeList(const EventCodeList&) = delete;
  EventCodeList& operator=(const EventCodeList&) = delete;

  // Appends; a full list grows by the grow-by step (allocate, copy, free the old block).
  void Append(uint32_t code);
  // Makes the list empty with room for exactly n codes; a list whose capacity
  // already is n keeps its block.
  void ResetCapacity(uint32_t n);
  // Frees the block; count and capacity become 0.
  void Release();
  bool Contains(uint32_t code) const;

  uint32_t Count() const { return m_count; }
  uint32_t Capacity() const { return m_capacity; }
  uint32_t At(uint32_t index) const { return m_items[index]; }

 private:
  uint32_t m_count = 0;
  uint32_t m_capacity = 0;
  uint16_t m_growBy = 1;
  uint32_t* m_items = nullptr;
};
