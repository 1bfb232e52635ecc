#include "runtime/PtrArray.h"

#include <string.h>

#include "runtime/ModuleHeap.h"

PtrArray::PtrArray(bool owns, unsigned short growBy, unsigned long capacity,
                   ItemDestroyer destroyItem)
    : m_owns(owns), m_growBy(growBy == 0 ? 1 : growBy), m_destroyItem(destroyItem) {
  if (capacity > 0) {
    m_items = static_cast<void**>(MemAlloc(capacity * sizeof(void*)));
    m_capacity = capacity;
  }
}

PtrArray::~PtrArray() {
  try {
    Clear();
  } catch (const CLMemoryException&) {
    // A destructor cannot report; the heap has traced the failure.
  }
}

void PtrArray::Append(void* item) {
  if (m_count == m_capacity) {
    // From an empty array with a step of 4, the capacities run 4, 8, 12.
    const unsigned long capacity = m_capacity + m_growBy;
    void** items = static_cast<void**>(MemAlloc(capacity * sizeof(void*)));
    if (m_count > 0) memcpy(items, m_items, m_count * sizeof(void*));
    void** old = m_items;
    m_items = items;
    m_capacity = capacity;
    MemFree(old);
  }
  m_items[m_count++] = item;
}

void PtrArray::Reserve(unsigned long capacity) {
  if (capacity <= m_capacity) return;
  // A slot block whose size cannot be counted is more than the heap can give.
  if (capacity > static_cast<unsigned long>(-1) / sizeof(void*))
    throw CLMemoryException(CLMemoryException::NotEnoughMemory);
  void** items = static_cast<void**>(MemAlloc(capacity * sizeof(void*)));
  if (m_count > 0) memcpy(items, m_items, m_count * sizeof(void*));
  void** old = m_items;
  m_items = items;
  m_capacity = capacity;
  MemFree(old);
}

void* PtrArray::Abandon() {
  void* block = m_items;
  m_count = 0;
  m_items = nullptr;
  m_capacity = 0;
  return block;
}

void PtrArray::Clear() {
  if (m_owns && m_destroyItem) {
    for (unsigned long i = 0; i < m_count; ++i) {
      void* item = m_items[i];
      // The slot is nulled before the call, so a destroyer that reads the array does not find the
      // item being destroyed.
      m_items[i] = nullptr;
      if (item) m_destroyItem(item);
    }
  }
  m_count = 0;
  void** old = m_items;
  m_items = nullptr;
  m_capacity = 0;
  MemFree(old);
}

void PtrArray::RemoveAt(unsigned long index) {
  if (index >= m_count) return;
  void* item = m_items[index];
  // With 5 items and index 1, the 3 pointers after the gap move down one slot.
  memmove(m_items + index, m_items + index + 1, (m_count - index - 1) * sizeof(void*));
  --m_count;
  m_items[m_count] = nullptr;
  if (m_owns && m_destroyItem && item) m_destroyItem(item);
}
