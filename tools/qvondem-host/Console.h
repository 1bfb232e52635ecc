// Everything the scan command prints goes through the Console: result lines,
// error lines, the summary, the other lines, and on a terminal the progress
// line, which is redrawn in place and cleared before any other line. What is
// printed follows the verbosity; every line printed also goes to the log file
// when one is open (the progress line never does).
#pragma once

#include <stdio.h>

#include <mutex>
#include <string>

enum class Verbosity {
  Normal,        // everything
  InfectedOnly,  // -i: detections, what became of them, errors and the summary
  Quiet,         // --quiet: errors only
};

class Console {
 public:
  // `linesToStderr`: standard output holds a document (--json -), so the
  // lines meant for it go to standard error.
  Console(bool live, Verbosity verbosity, bool linesToStderr = false);
  // --stdout: error lines and notes go to standard output.
  void ErrorsToStdout() { m_err = stdout; }
  // --no-summary.
  void HideSummary() { m_summary = false; }
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Opens `path` for appending (NamedFile.h). False with the reason.
  bool OpenLog(const std::string& path, std::string& reason);
  // True when a line could not be written to the log.
  bool LogFailed() const;
  // True when a line could not be written to standard output. (Standard
  // error holds error lines, which make the status 2 anyway, and notes.)
  bool StdoutFailed() const;

  // States, questions, forwarded events, notes: not with -i or --quiet.
  void Line(const std::string& text);
  // Detections and what became of them (standard output): not with --quiet.
  void Result(const std::string& text);
  // The summary's lines: not with --quiet.
  void Summary(const std::string& text);
  // Errors on standard error: always.
  void ErrorLine(const std::string& text);
  // A note about the run on standard error (which engine scans): not with
  // --quiet, and not in the log, which holds what clamscan's would.
  void Notice(const std::string& text);

  // The progress line (a terminal only, not with --quiet): replaces the one shown.
  void Progress(const std::string& text);
  void EndProgress();
  bool Live() const { return m_live; }

 private:
  void Print(FILE* stream, const std::string& text);
  void Log(const std::string& text);

  const bool m_live;
  const Verbosity m_verbosity;
  FILE* const m_out;  // where result, summary and other lines go
  FILE* m_err = stderr;  // where error lines and notes go
  bool m_summary = true;
  std::mutex m_lock;
  std::string m_progress;
  bool m_progressShown = false;
  FILE* m_log = nullptr;
  bool m_logFailed = false;
  bool m_stdoutFailed = false;
};
