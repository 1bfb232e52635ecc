// The settings blob walk and the forward list filled from it.
#include "Components/Windows/OnDemandComponent/TaskSettings.h"

#include <string.h>

#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "runtime/ModuleHeap.h"

namespace {

const uint32_t kFirstChunkOffset = 16;
const uint32_t kChunkHeaderSize = 8;
// The smallest blob that can hold a chunk: the header and one chunk header with 4 data bytes.
const uint32_t kSmallestBlob = 28;

}  // namespace

const SettingsChunk* FindSettingsChunk(const SettingsBlob* blob, uint32_t id) {
  if (blob == nullptr) return nullptr;
  const uint64_t total = blob->totalSize;
  if (total < kSmallestBlob) return nullptr;

  const uint8_t* base = reinterpret_cast<const uint8_t*>(blob);
  uint64_t offset = kFirstChunkOffset;
  for (;;) {
    if (offset >= total) return nullptr;
    // A chunk whose header or data would reach past the total size is refused,
    // and so is everything after it.
    if (offset + kChunkHeaderSize > total) return nullptr;
    const SettingsChunk* chunk = reinterpret_cast<const SettingsChunk*>(base + offset);
    if (offset + kChunkHeaderSize + chunk->size > total) return nullptr;
    if (chunk->id == id) return chunk;
    if (NextSettingsChunk(chunk) == nullptr) return nullptr;
    offset += kChunkHeaderSize + chunk->size;
  }
}

const SettingsChunk* NextSettingsChunk(const SettingsChunk* chunk) {
  if (chunk->id == 0) return nullptr;
  return reinterpret_cast<const SettingsChunk*>(chunk->Data() + chunk->size);
}

EventCodeList::~EventCodeList() {
  try {
    Release();
  } catch (...) {
  }
}

void EventCodeList::Append(uint32_t code) {
  if (m_count == m_capacity) {
    uint32_t capacity = m_capacity + m_growBy;
    uint32_t* items = static_cast<uint32_t*>(MemAlloc(capacity * sizeof(uint32_t)));
    if (m_count != 0) memcpy(items, m_items, m_count * sizeof(uint32_t));
    uint32_t* old = m_items;
    m_items = items;
    m_capacity = capacity;
    MemFree(old);
  }
  m_items[m_count] = code;
  ++m_count;
}

void EventCodeList::ResetCapacity(uint32_t n) {
  if (n == m_capacity) {
    m_count = 0;
    return;
  }
  uint32_t* items = n != 0 ? static_cast<uint32_t*>(MemAlloc(n * sizeof(uint32_t))) : nullptr;
  uint32_t* old = m_items;
  m_items = items;
  m_capacity = n;
  m_count = 0;
  MemFree(old);
}

void EventCodeList::Release() {
  uint32_t* old = m_items;
  m_items = nullptr;
  m_count = 0;
  m_capacity = 0;
  MemFree(old);
}

bool EventCodeList::Contains(uint32_t code) const {
  for (uint32_t index = 0; index < m_count; ++index) {
    if (m_items[index] == code) return true;
  }
  return false;
}

void COnDemandTask::ApplyForwardList(const SettingsBlob* settings) {
  const SettingsChunk* chunk = FindSettingsChunk(settings, SETTINGS_FORWARD_LIST);
  if (chunk == nullptr) return;
  // Trailing bytes that do not make a whole code are ignored.
  const uint32_t n = chunk->size / 4;
  ForwardList.ResetCapacity(n);
  const uint8_t* data = chunk->Data();
  for (uint32_t index = 0; index < n; ++index) {
    uint32_t code;
    memcpy(&code, data + 4 * index, sizeof(code));
    ForwardList.Append(code);
  }
}
