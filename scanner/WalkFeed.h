// The walk feed: the entries the walk has met, on their way to the scan
// threads. It is bounded twice: by the number of entries and by the memory
// their names take, so that a tree of long names cannot grow it without end.
// The walk stops feeding once either bound is reached and goes on once the
// feed has drained to half of both, so that it is woken once per batch of
// entries and not once per entry.
//
// Not locked itself: ScanControl guards it with its lock.
#pragma once

#include <stddef.h>

#include <deque>
#include <string>

#include "scanner/FolderWalk.h"

// One walk entry and the root it was met under.
struct Work {
  WalkEntry entry;
  std::string root;
  bool standardInput = false;  // the root SCAN_ROOT_STANDARD_INPUT: one object, no place
};

class WalkFeed {
 public:
  void Reset(size_t maxEntries, size_t maxBytes);
  bool Empty() const { return m_items.empty(); }
  size_t Size() const { return m_items.size(); }
  bool Full() const { return m_items.size() >= m_maxEntries || m_bytes >= m_maxBytes; }
  bool Drained() const { return m_items.size() <= m_maxEntries / 2 && m_bytes <= m_maxBytes / 2; }
  void Push(Work work);
  Work Pop();

  // The memory one entry holds: the record and the texts it owns.
  static size_t Cost(const Work& work);

 private:
  std::deque<Work> m_items;
  size_t m_bytes = 0;
  size_t m_maxEntries = 1;
  size_t m_maxBytes = 1;
};
