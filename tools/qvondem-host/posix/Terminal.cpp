#include "tools/qvondem-host/Terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tools/qvondem-host/SafeText.h"

static_assert(sizeof(struct termios) <= 256, "termios must fit the saved state");

namespace {
volatile sig_atomic_t g_interrupted = 0;  // the signal's number
void OnInterrupt(int number) {
  if (g_interrupted != 0) _exit(128 + number);  // asked twice: no waiting for the scan
  g_interrupted = number;
}
// A reader that left standard output's pipe: the scan stops as for the first
// SIGINT, and each later write to the pipe only fails (EPIPE), so a repeat
// never ends the tool before its results are written.
void OnBrokenPipe(int number) {
  if (g_interrupted == 0) g_interrupted = number;
}
}  // namespace

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

int TerminalColumns() {
  struct winsize size;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}
void StdoutBinary() {}

void KeepStandardStreamsOpen() {
  // The ascending order matters: lower descriptors have been dealt with before fd is tested.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one; read-only, so writes fail.
    const int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (placeholder >= 0 && placeholder != fd) {
      dup2(placeholder, fd);
      close(placeholder);
    }
  }
}

KeyInput::KeyInput(bool wanted) {
  if (!wanted || !StdinIsTerminal()) return;
  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
  memcpy(m_saved, &saved, sizeof saved);
  struct termios raw = saved;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) m_active = true;
}

KeyInput::~KeyInput() {
  if (!m_active) return;
  struct termios saved;
  memcpy(&saved, m_saved, sizeof saved);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

int KeyInput::Poll(int timeoutMs) {
  if (!m_active) {
    // Sleeps for the timeout even without a terminal, so a loop around Poll does not spin.
    if (timeoutMs > 0) usleep(useconds_t(timeoutMs) * 1000);
    return -1;
  }
  struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, timeoutMs) <= 0) return -1;
  unsigned char c = 0;
  if (read(STDIN_FILENO, &c, 1) != 1) return -1;
  return c;
}

void CatchInterrupt() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnBrokenPipe;
  sigaction(SIGPIPE, &action, nullptr);
}

bool InterruptRequested() { return g_interrupted != 0; }
int InterruptSignal() { return int(g_interrupted); }

namespace {
int g_realStderr = -1;
std::thread* g_stderrFilter = nullptr;

void WriteAll(int fd, const std::string& text) {
  for (size_t put = 0; put < text.size();) {
    const ssize_t wrote = write(fd, text.data() + put, text.size() - put);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    put += size_t(wrote);
  }
}

// Shows `text` (a line without its end, or what is left at the end) escaped;
// bell bytes are let through between the escaped parts.
void ShowEscaped(int fd, const std::string& text, bool lineEnd) {
  std::string shown;
  size_t from = 0;
  for (size_t bell = text.find('\a'); bell != std::string::npos; bell = text.find('\a', from)) {
    shown += SafeText(text.substr(from, bell - from)) + '\a';
    from = bell + 1;
  }
  shown += SafeText(text.substr(from));
  if (lineEnd) shown += '\n';
  WriteAll(fd, shown);
}

void FilterStandardError(int from, int to) {
  std::string pending;
  char block[4096];
  for (;;) {
    const ssize_t got = read(from, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(block, size_t(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      ShowEscaped(to, pending.substr(0, end), true);
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) ShowEscaped(to, pending, false);
  close(from);
}
}  // namespace

void StartEscapingStandardError() {
  if (g_stderrFilter != nullptr) return;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  const int real = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  fflush(stderr);
  if (real < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
    if (real >= 0) close(real);
    close(ends[0]);
    close(ends[1]);
    return;
  }
  close(ends[1]);
  g_realStderr = real;
  const int from = ends[0];
  g_stderrFilter = new std::thread([from, real] { FilterStandardError(from, real); });
}

void StopEscapingStandardError() {
  if (g_stderrFilter == nullptr) return;
  fflush(stderr);
  // Standard error is the real one again: the pipe's last writing end closes,
  // and the filter writes what is left and ends.
  dup2(g_realStderr, STDERR_FILENO);
  g_stderrFilter->join();
  delete g_stderrFilter;
  g_stderrFilter = nullptr;
  close(g_realStderr);
  g_realStderr = -1;
}
