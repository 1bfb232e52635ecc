/*
 * Queues walk entries in a ring buffer that grows when full, keeping running totals of their
 * approximate bytes and of runs of neighbouring entries with the same holder. Push, PushFront and
 * Pop update both totals with every entry; none of them checks the limits Reset stores.
 */
#include "scanner/WalkFeed.h"

#include <algorithm>

void WalkFeed::Reset(size_t maxEntries, size_t maxBytes, size_t maxFolders) {
  while (m_count > 0) Pop();
  m_head = 0;
  m_bytes = 0;
  m_folders = 0;
  m_maxFolders = maxFolders == 0 ? 1 : maxFolders;
  m_maxEntries = maxEntries == 0 ? 1 : maxEntries;
  m_maxBytes = maxBytes == 0 ? 1 : maxBytes;
}

size_t WalkFeed::Cost(const Work& work) {
  return sizeof(Work) +
         (work.entry.path.native().size() + work.entry.name.native().size()) *
             sizeof(work.entry.path.native()[0]) +
         work.entry.reason.size();
}

void WalkFeed::Grow() {
  if (m_count < m_ring.size()) return;
  std::vector<Work> bigger(std::max<size_t>(64, m_ring.size() * 2));
  // Unwraps the ring so the front entry lands in slot 0: with 64 slots and head 60, entry 10 comes
  // from slot 6.
  for (size_t i = 0; i < m_count; ++i) bigger[i] = std::move(m_ring[(m_head + i) % m_ring.size()]);
  m_ring.swap(bigger);
  m_head = 0;
}

void WalkFeed::Push(Work work) {
  m_bytes += Cost(work);
  // Counts runs, not distinct holders: A, A, B, A makes 3.
  if (m_count == 0 || Back().entry.holder != work.entry.holder) ++m_folders;
  Grow();
  m_ring[(m_head + m_count) % m_ring.size()] = std::move(work);
  ++m_count;
}

void WalkFeed::PushFront(Work work) {
  m_bytes += Cost(work);
  if (m_count == 0 || Front().entry.holder != work.entry.holder) ++m_folders;
  Grow();
  // Steps back one slot without unsigned underflow: head 0 of 64 becomes 63.
  m_head = (m_head + m_ring.size() - 1) % m_ring.size();
  m_ring[m_head] = std::move(work);
  ++m_count;
}

Work WalkFeed::Pop() {
  Work work = std::move(Front());
  Front() = Work();
  m_head = (m_head + 1) % m_ring.size();
  --m_count;
  if (m_count == 0) {
    m_folders = 0;
  } else if (Front().entry.holder != work.entry.holder && m_folders > 0) {
    --m_folders;
  }
  const size_t cost = Cost(work);
  m_bytes = cost > m_bytes ? 0 : m_bytes - cost;
  return work;
}
