// The in-memory direct-libclamav floor: what the libclamav back-end does with
// each file and nothing else (no component, no framework, no walk): N threads
// take the files from a list made beforehand, read each file of up to
// ClamEngine::kMemoryScanMax bytes whole into a buffer of their own and scan
// it from memory, larger ones through their descriptor, on an engine loaded
// with the same database, the back-end's load and scan options for the
// default settings, no callbacks and a private folder for temporary files.
// Each scan loads an engine of its own, as each scan task of the back-end
// does: libclamav keeps the digests of clean files in its engine and serves
// them clean without matching, so an engine kept between runs would scan
// every run after the first from that cache.
#pragma once

#include <string>
#include <vector>

struct cl_engine;

class ClamFloor {
 public:
  ClamFloor() = default;
  ~ClamFloor();
  ClamFloor(const ClamFloor&) = delete;
  ClamFloor& operator=(const ClamFloor&) = delete;

  // Checks that `database` loads and compiles, and keeps its name for the
  // scans; libclamav's temporary files go to `tempFolder` (made if missing).
  // False with the reason in `error`.
  bool Load(const std::string& database, const std::string& tempFolder, std::string& error);
  // Loads a new engine, scans every file of `files` with it on `threads`
  // threads and frees it; the count of files found infected, or -1 when the
  // engine did not load or a file could not be opened, read or scanned.
  long Scan(const std::vector<std::string>& files, int threads) const;

 private:
  // A compiled engine of `m_database`, or null with the reason in `error`.
  cl_engine* NewEngine(std::string& error) const;

  std::string m_database;
  std::string m_tempFolder;
};
