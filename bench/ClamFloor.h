// The in-memory direct-libclamav floor: what the libclamav back-end does with
// each file and nothing else (no component, no framework, no walk): N threads
// take the files from a list made beforehand, read each file of up to
// ClamEngine::kMemoryScanMax bytes whole into a buffer of their own and scan
// it from memory, larger ones through their descriptor, on one engine loaded
// with the same database, the back-end's load and scan options for the
// default settings, no callbacks and a private folder for temporary files.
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

  // Loads and compiles `database`; libclamav's temporary files go to
  // `tempFolder` (made if missing). False with the reason in `error`.
  bool Load(const std::string& database, const std::string& tempFolder, std::string& error);
  // Scans every file of `files` on `threads` threads; the count of files
  // found infected, or -1 when a file could not be opened, read or scanned.
  long Scan(const std::vector<std::string>& files, int threads) const;

 private:
  cl_engine* m_engine = nullptr;
};
