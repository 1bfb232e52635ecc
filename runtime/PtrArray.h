// A growable array of pointers, owning its items when asked to.
#pragma once

class PtrArray {
 public:
  typedef void (*ItemDestroyer)(void* item);

  // `destroyItem` destroys one item when the array owns its items. A grow-by step
  // of 0 is taken as 1. A non-zero `capacity` allocates the item block at once.
  PtrArray(bool owns, unsigned short growBy, unsigned long capacity, ItemDestroyer destroyItem);
  virtual ~PtrArray();  // the one virtual operation: Clear()

  // Appends; a full array grows by `growBy` slots (allocate, copy, free the old block).
  void Append(void* item);
  // Makes room for `capacity` slots in one block (allocate, copy, free the old
  // block), so that that many appends do not grow the array one step at a
  // time. Nothing when the capacity is already at least that. Throws the
  // module heap's exception like an append.
  void Reserve(unsigned long capacity);
  // Destroys owned items (nulling their slots), sets the count to 0 and frees the
  // item block.
  void Clear();
  // Lets go of every item and of the item block without destroying or freeing
  // anything: for a process that is ending, where the system takes back all
  // memory and the items' owners (other modules, other threads) may be gone.
  // The array is empty afterwards. Returns the item block (null when none),
  // which the caller may leave or give back with MemFree.
  void* Abandon();
  // Removes the slot at `index` (destroying the item when owned) and closes the gap.
  // An index beyond the count does nothing.
  void RemoveAt(unsigned long index);

  unsigned long Count() const { return m_count; }
  unsigned long Capacity() const { return m_capacity; }
  void* At(unsigned long index) const { return index < m_count ? m_items[index] : nullptr; }
  bool Owns() const { return m_owns; }

 private:
  PtrArray(const PtrArray&) = delete;
  PtrArray& operator=(const PtrArray&) = delete;

  bool m_owns;
  unsigned long m_count = 0;
  unsigned long m_capacity = 0;
  unsigned short m_growBy;
  void** m_items = nullptr;
  ItemDestroyer m_destroyItem;
};
