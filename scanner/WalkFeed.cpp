#include "scanner/WalkFeed.h"

void WalkFeed::Reset(size_t maxEntries, size_t maxBytes) {
  m_items.clear();
  m_bytes = 0;
  m_maxEntries = maxEntries == 0 ? 1 : maxEntries;
  m_maxBytes = maxBytes == 0 ? 1 : maxBytes;
}

size_t WalkFeed::Cost(const Work& work) {
  return sizeof(Work) + work.entry.path.native().size() * sizeof(work.entry.path.native()[0]) +
         work.entry.reason.size() + work.root.size();
}

void WalkFeed::Push(Work work) {
  m_bytes += Cost(work);
  m_items.push_back(std::move(work));
}

Work WalkFeed::Pop() {
  Work work = std::move(m_items.front());
  m_items.pop_front();
  const size_t cost = Cost(work);
  m_bytes = cost > m_bytes ? 0 : m_bytes - cost;
  return work;
}
