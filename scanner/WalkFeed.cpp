#include "scanner/WalkFeed.h"

void WalkFeed::Reset(size_t maxEntries, size_t maxBytes, size_t maxFolders) {
  m_items.clear();
  m_bytes = 0;
  m_folders = 0;
  m_maxFolders = maxFolders == 0 ? 1 : maxFolders;
  m_maxEntries = maxEntries == 0 ? 1 : maxEntries;
  m_maxBytes = maxBytes == 0 ? 1 : maxBytes;
}

size_t WalkFeed::Cost(const Work& work) {
  return sizeof(Work) + work.entry.path.native().size() * sizeof(work.entry.path.native()[0]) +
         work.entry.reason.size() + work.root.size();
}

void WalkFeed::Push(Work work) {
  m_bytes += Cost(work);
  if (m_items.empty() || m_items.back().entry.holder != work.entry.holder) ++m_folders;
  m_items.push_back(std::move(work));
}

Work WalkFeed::Pop() {
  Work work = std::move(m_items.front());
  m_items.pop_front();
  if (m_items.empty()) {
    m_folders = 0;
  } else if (m_items.front().entry.holder != work.entry.holder && m_folders > 0) {
    --m_folders;
  }
  const size_t cost = Cost(work);
  m_bytes = cost > m_bytes ? 0 : m_bytes - cost;
  return work;
}
