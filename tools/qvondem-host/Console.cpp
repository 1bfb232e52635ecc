/*
 * Puts every kind of output through one mutex, so lines from different threads never mix. A
 * printing method drops text its verbosity hides, then passes the rest to Print and, except for
 * notices and progress, to Log. Print and Log rely on the caller holding m_lock and must not take
 * it themselves, as std::mutex is not recursive. Write failures only set flags that stay set, so
 * printing goes on and the caller asks afterwards.
 */
#include "tools/qvondem-host/Console.h"

#include "tools/qvondem-host/NamedFile.h"

Console::Console(bool live, Verbosity verbosity, bool linesToStderr)
    : m_live(live), m_verbosity(verbosity), m_out(linesToStderr ? stderr : stdout) {}

Console::~Console() {
  if (m_log != nullptr) fclose(m_log);
}

bool Console::OpenLog(const std::string& path, std::string& reason) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Dash::Name makes "-" an ordinary file name, so the destructor's fclose never closes a standard
  // stream.
  m_log = OpenAppendFile(path, Dash::Name, reason);
  return m_log != nullptr;
}

bool Console::LogFailed() const {
  std::lock_guard<std::mutex> hold(const_cast<std::mutex&>(m_lock));
  return m_logFailed;
}

bool Console::StdoutFailed() const {
  std::lock_guard<std::mutex> hold(const_cast<std::mutex&>(m_lock));
  return m_stdoutFailed;
}

void Console::Log(const std::string& text) {
  if (m_log == nullptr) return;
  // Flushed per line, so a full disk shows up at the line it hits.
  if (fputs(text.c_str(), m_log) < 0 || fputc('\n', m_log) == EOF || fflush(m_log) != 0) {
    m_logFailed = true;
  }
}

// Called with the lock held: clears the progress line, prints, draws it again.
void Console::Print(FILE* stream, const std::string& text) {
  // The erasure goes to stdout even when the line goes to stderr, and is flushed first so that it
  // reaches a shared terminal before the text.
  if (m_live && m_progressShown) {
    fputs("\r\033[K", stdout);
    fflush(stdout);
  }
  if (fputs(text.c_str(), stream) < 0 || fputc('\n', stream) == EOF || fflush(stream) != 0) {
    if (stream == stdout) m_stdoutFailed = true;
  }
  if (m_live && m_progressShown) {
    fputs(m_progress.c_str(), stdout);
    fflush(stdout);
  }
}

void Console::Line(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_verbosity != Verbosity::Normal) return;
  Print(m_out, text);
  Log(text);
}

void Console::Result(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_verbosity == Verbosity::Quiet) return;
  Print(m_out, text);
  Log(text);
}

void Console::Summary(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_verbosity == Verbosity::Quiet || !m_summary) return;
  Print(m_out, text);
  Log(text);
}

void Console::ErrorLine(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  Print(m_err, text);
  Log(text);
}

void Console::Notice(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_verbosity == Verbosity::Quiet) return;
  Print(m_err, text);
}

void Console::Progress(const std::string& text) {
  // Both members are const, so they can be read before the lock is taken.
  if (!m_live || m_verbosity == Verbosity::Quiet) return;
  std::lock_guard<std::mutex> hold(m_lock);
  m_progress = text;
  fputs("\r\033[K", stdout);
  fputs(text.c_str(), stdout);
  m_progressShown = true;
  fflush(stdout);
}

void Console::EndProgress() {
  std::lock_guard<std::mutex> hold(m_lock);
  // The last progress line is wiped: the summary says the same and more.
  if (m_live && m_progressShown) fputs("\r\033[K", stdout);
  m_progress.clear();
  m_progressShown = false;
  fflush(stdout);
}
