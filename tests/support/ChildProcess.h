// Runs another program (usually this same test executable with a filter and a
// role) as a child process, for tests that need several processes.
#pragma once

#include <string>
#include <vector>

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();  // a child still running is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Sends the standard output and standard error of the next child started to
  // `path` (created or truncated); an empty path keeps them shared with ours.
  void RedirectOutput(const std::string& path);

  // Starts `path` with `args` (not including the program name). `environment`
  // entries "NAME=value" are added to (or replace in) the inherited environment.
  bool Start(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& environment = {});

  // Waits up to `timeoutMs` for the child to end. True when it ended; then
  // *exitCode is its exit status (128 + signal number when a signal ended it).
  bool Wait(unsigned timeoutMs, int* exitCode);

  // Ends the child at once (SIGKILL / TerminateProcess).
  void Kill();

  bool Running() const;

 private:
  struct State;
  State* state_;
};

// Full path of the running executable.
std::string CurrentExecutablePath();

#if !defined(_WIN32)
// Whether this program can be run again as the unprivileged account "nobody"
// (uid and gid 65534) through setpriv: only as root, with setpriv installed,
// and with the program reachable by that account. When not, `why` says why.
bool CanRunThisProgramAsNobody(std::string* why);
#endif
