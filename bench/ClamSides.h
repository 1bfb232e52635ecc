// What the libclamav rows share, on whatever tree they scan: the benchmark's
// own database (ClamPeers.h), the component loaded through the stand-ins, a
// clamd of the run's own, and the runs of each side checked against the test
// files the tree holds:
//  - the component's whole scan with the libclamav engine on N scan threads;
//  - clamscan -r and clamdscan --multiscan, which must print one FOUND line
//    per test file and exit with status 1.
#pragma once

#include <string>
#include <vector>

#include "bench/ClamPeers.h"
#include "bench/ComponentRig.h"
#include "bench/WholeScan.h"

class ClamSides {
 public:
  // Writes the database under `folder`/db, loads the component and starts a
  // clamd with `daemonThreads` threads. False with Error() when one fails.
  bool Prepare(const std::string& folder, int daemonThreads);
  const std::string& Error() const { return m_error; }
  const std::string& Database() const { return m_database; }

  // The component's whole scan of `root` with the libclamav engine on
  // `threads` scan threads, its report a new file in the folder; empty when
  // its final statistics show `expected`, else what is wrong.
  std::string Component(const std::string& root, int threads, const ScanExpectation& expected);
  // The same scan task with a receiver that does nothing.
  std::string NullReceiver(const std::string& root, int threads, const ScanExpectation& expected);
  // clamscan -r and clamdscan --multiscan on `root`: empty when each found
  // exactly `found` test files.
  std::string Clamscan(const std::string& root, long found);
  std::string Clamdscan(const std::string& root, long found);

 private:
  std::vector<uint8_t> Settings(const std::string& root, int threads) const;
  std::string Peer(const std::vector<std::string>& argv, long found);

  std::string m_folder;
  std::string m_database;
  ComponentRig m_rig;
  ClamDaemon m_daemon;
  std::string m_error;
  int m_runs = 0;
};
