/*
 * Forks the program onto a new pseudo-terminal, gathers in the parent what it writes until the
 * terminal closes or the deadline passes, then closes the master side and reaps the child.
 */
#include "tests/tool/posix/PtyRun.h"

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

PtyRun RunInPty(const std::vector<std::string>& argv, unsigned short columns, int timeoutSeconds) {
  PtyRun run;
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = columns;
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) return run;
  if (child == 0) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached when execv fails; _exit keeps the child from running the exit handlers and flushing
    // the stdio buffers it copied from the parent.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool killed = false;
  char buffer[4096];
  for (;;) {
    struct pollfd fd = {master, POLLIN, 0};
    // Waking after 100 ms at the latest lets a silent program still reach the deadline check.
    const int ready = poll(&fd, 1, 100);
    if (ready > 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        run.output.append(buffer, size_t(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // EIO: the program and its children have closed the terminal
    }
    if (ready < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      killed = true;
      break;
    }
  }
  close(master);
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal gives -1 too.
  run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
