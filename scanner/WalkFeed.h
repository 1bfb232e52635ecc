// The walk feed: the entries the walk has met, on their way to the scan
// threads. It is bounded three ways: by the number of entries, by the memory
// their names take, so that a tree of long names cannot grow it without end,
// and by the folders they hold open (an entry keeps its folder's descriptor,
// FolderWalk.h), so that a tree of small folders cannot use up the process's
// descriptors: counted as runs of consecutive entries of one folder.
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
  void Reset(size_t maxEntries, size_t maxBytes, size_t maxFolders);
  bool Empty() const { return m_items.empty(); }
  size_t Size() const { return m_items.size(); }
  bool Full() const {
    return m_items.size() >= m_maxEntries || m_bytes >= m_maxBytes || m_folders >= m_maxFolders;
  }
  bool Drained() const {
    return m_items.size() <= m_maxEntries / 2 && m_bytes <= m_maxBytes / 2 &&
           m_folders <= m_maxFolders / 2;
  }
  // Runs of entries of one folder queued.
  size_t Folders() const { return m_folders; }
  void Push(Work work);
  Work Pop();

  // The memory one entry holds: the record and the texts it owns.
  static size_t Cost(const Work& work);

 private:
  std::deque<Work> m_items;
  size_t m_bytes = 0;
  size_t m_maxEntries = 1;
  size_t m_maxBytes = 1;
  size_t m_folders = 0;
  size_t m_maxFolders = 1;
};
