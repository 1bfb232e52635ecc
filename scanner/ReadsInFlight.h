// The objects the scan threads are reading at this moment (from the open to
// the engine's verdict), so that a host whose stop did not end the scan in
// time can say which reads it left behind.
//
// Each thread that reads has a slot of its own, with a lock of its own, so
// that marking a read costs no lock the other threads take; only listing the
// reads and the coming and going of threads take the shared one.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ReadsInFlight {
 public:
  // One thread's reads (one at a time), listed for as long as it lives.
  class Slot {
   public:
    explicit Slot(ReadsInFlight& reads) : m_reads(reads) {
      std::lock_guard<std::mutex> hold(m_reads.m_lock);
      m_at = m_reads.m_slots.insert(m_reads.m_slots.end(), this);
    }
    ~Slot() {
      std::lock_guard<std::mutex> hold(m_reads.m_lock);
      m_reads.m_slots.erase(m_at);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class ReadsInFlight;
    ReadsInFlight& m_reads;
    std::list<Slot*>::iterator m_at;
    std::mutex m_lock;  // guards the three below
    bool m_reading = false;
    uint64_t m_began = 0;  // the order the reads began in
    std::string m_path;
  };

  // Counts one read of the slot's thread for as long as it lives.
  class Read {
   public:
    Read(Slot& slot, const std::string& path) : m_slot(slot) {
      const uint64_t began = slot.m_reads.m_reads.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::mutex> hold(m_slot.m_lock);
      m_slot.m_path = path;
      m_slot.m_began = began;
      m_slot.m_reading = true;
    }
    ~Read() { End(); }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    // The read is over (before the object goes).
    void End() {
      if (m_ended) return;
      m_ended = true;
      std::lock_guard<std::mutex> hold(m_slot.m_lock);
      m_slot.m_reading = false;
    }

   private:
    Slot& m_slot;
    bool m_ended = false;
  };

  // The paths being read (UTF-8, as the walk names them), oldest first.
  std::vector<std::string> List() const {
    std::vector<std::pair<uint64_t, std::string>> reads;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      for (Slot* slot : m_slots) {
        std::lock_guard<std::mutex> holdSlot(slot->m_lock);
        if (slot->m_reading) reads.emplace_back(slot->m_began, slot->m_path);
      }
    }
    std::sort(reads.begin(), reads.end());
    std::vector<std::string> paths;
    for (auto& read : reads) paths.push_back(std::move(read.second));
    return paths;
  }

 private:
  mutable std::mutex m_lock;  // guards m_slots
  std::list<Slot*> m_slots;
  std::atomic<uint64_t> m_reads{0};
};
