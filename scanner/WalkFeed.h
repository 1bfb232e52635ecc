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
// The entries sit in a ring that grows to what the run needs and is then
// reused: queuing and taking an entry allocate nothing.
//
// Not locked itself: ScanControl guards it with its lock.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "scanner/FolderWalk.h"

// One walk entry and the root it was met under (shared by all the entries
// of that root's walk).
struct Work {
  WalkEntry entry;
  std::shared_ptr<const std::string> root;
  bool standardInput = false;  // the root SCAN_ROOT_STANDARD_INPUT: one object, no place
};

class WalkFeed {
 public:
  void Reset(size_t maxEntries, size_t maxBytes, size_t maxFolders);
  bool Empty() const { return m_count == 0; }
  size_t Size() const { return m_count; }
  bool Full() const {
    return m_count >= m_maxEntries || m_bytes >= m_maxBytes || m_folders >= m_maxFolders;
  }
  bool Drained() const {
    return m_count <= m_maxEntries / 2 && m_bytes <= m_maxBytes / 2 && m_folders <= m_maxFolders / 2;
  }
  // Runs of entries of one folder queued.
  size_t Folders() const { return m_folders; }
  void Push(Work work);
  // An entry taken and given back: it goes first again.
  void PushFront(Work work);
  Work Pop();
  // The folder that holds the first entry queued (null for none or for an
  // entry without one).
  const HeldFolder* FrontHolder() const { return m_count == 0 ? nullptr : Front().entry.holder.get(); }

  // The memory one entry holds: the record and the texts it owns (the
  // root's text is shared).
  static size_t Cost(const Work& work);

 private:
  Work& Front() { return m_ring[m_head]; }
  const Work& Front() const { return m_ring[m_head]; }
  Work& Back() { return m_ring[(m_head + m_count - 1) % m_ring.size()]; }
  // Room for one more entry.
  void Grow();

  std::vector<Work> m_ring;  // m_count entries from m_head on, wrapping
  size_t m_head = 0;
  size_t m_count = 0;
  size_t m_bytes = 0;
  size_t m_maxEntries = 1;
  size_t m_maxBytes = 1;
  size_t m_folders = 0;
  size_t m_maxFolders = 1;
};
