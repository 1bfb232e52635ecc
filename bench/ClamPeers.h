// ClamAV's own scanners as peers of the libclamav back-end: a signature
// database of the benchmark's own, clamscan run as a program, and a clamd
// started for the run on a local socket (never the system's service) with
// clamdscan as its client.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Writes `folder`/bench.ndb: one signature, named QV.Bench.TestFile, that
// matches the anti-virus test file's text anywhere in any file. The text is
// put together at run time. Returns the database file's path, empty on failure.
std::string WriteClamDatabase(const std::string& folder);

// What a program printed and how it ended.
struct ProgramRun {
  bool started = false;
  int status = -1;        // the exit status; -1 when it did not exit normally
  long foundLines = 0;    // lines of its output that end with " FOUND"
  std::string output;
};

// Runs `argv` (argv[0] looked up in PATH) with its output to a file in
// `folder`, and waits for it.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& folder);

// A clamd of the benchmark's own: its configuration, socket, log and database
// folder all under `folder`, `threads` scan threads, run in the foreground as
// a child of this process (which it does not outlive) and stopped by Stop or
// the destructor.
class ClamDaemon {
 public:
  ClamDaemon() = default;
  ~ClamDaemon();
  ClamDaemon(const ClamDaemon&) = delete;
  ClamDaemon& operator=(const ClamDaemon&) = delete;

  // Starts clamd on the databases in `databaseFolder` and waits until it
  // answers on its socket. False with Error() when it does not.
  bool Start(const std::string& folder, const std::string& databaseFolder, int threads);
  void Stop();
  const std::string& ConfigFile() const { return m_config; }
  const std::string& Error() const { return m_error; }

 private:
  pid_t m_pid = -1;
  std::string m_config;
  std::string m_error;
};
