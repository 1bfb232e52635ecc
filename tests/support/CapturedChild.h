// A program run as a child process for tests that signal it or wait for it
// with a bound: no standard input (/dev/null), its standard output and
// standard error kept in two files, optionally as another user. POSIX only:
// it forks, and signals and accounts have no Windows counterpart here.
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

#include <string>
#include <vector>

struct passwd;

class CapturedChild {
 public:
  // Starts `program` with `args` (not including the program name); its output
  // goes to `outputStem` + ".out" and ".err". `environment` entries
  // "NAME=value" are added to (or replace in) the inherited environment.
  // With `user` set the child runs as that user (the caller must be root).
  CapturedChild(const std::string& program, const std::vector<std::string>& args, const std::string& outputStem,
                const std::vector<std::string>& environment = {}, const passwd* user = nullptr);
  ~CapturedChild();  // a child still running is killed and reaped
  CapturedChild(const CapturedChild&) = delete;
  CapturedChild& operator=(const CapturedChild&) = delete;

  void Signal(int number);

  // The exit status, or 1000 + the signal number when a signal ended it; -1
  // when it has not ended within a minute (it is then killed by the destructor).
  int Wait();

  std::string Out() const;
  std::string Err() const;

 private:
  pid_t m_pid = -1;
  bool m_reaped = false;
  std::string m_out, m_err;
};

// Waits (up to 30 s) until the file at `path` holds `text`.
bool WaitForText(const std::string& path, const std::string& text);

#endif
