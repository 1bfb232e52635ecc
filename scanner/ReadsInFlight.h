// The objects the scan threads are reading at this moment (from the open to
// the engine's verdict), so that a host whose stop did not end the scan in
// time can say which reads it left behind.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <vector>

class ReadsInFlight {
 public:
  // Counts one read for as long as it lives.
  class Read {
   public:
    Read(ReadsInFlight& reads, const std::string& path) : m_reads(reads) {
      std::lock_guard<std::mutex> hold(m_reads.m_lock);
      m_at = m_reads.m_paths.insert(m_reads.m_paths.end(), path);
    }
    ~Read() {
      std::lock_guard<std::mutex> hold(m_reads.m_lock);
      m_reads.m_paths.erase(m_at);
    }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

   private:
    ReadsInFlight& m_reads;
    std::list<std::string>::iterator m_at;
  };

  // The paths being read (UTF-8, as the walk names them), oldest first.
  std::vector<std::string> List() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return std::vector<std::string>(m_paths.begin(), m_paths.end());
  }

 private:
  mutable std::mutex m_lock;
  std::list<std::string> m_paths;
};
