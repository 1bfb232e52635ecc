// Child processes with posix_spawn and waitpid.
#include "tests/support/ChildProcess.h"

#include "tests/support/Environment.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs one child process at a time for a test and collects its end by polling. Start builds the
// argument and environment arrays, spawns the program and records its pid; Wait reaps it and keeps
// the exit code in the shared State. A path given to RedirectOutput takes effect at the next
// Start. Kill sends the signal but does not reap, so a Wait must follow before another Start is
// accepted. The check at the end uses the same class to find out whether this program can run
// under another account.
struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = true;
  int exitCode = 0;
  std::string output;
};

namespace {

// Folds a wait status into one number as shells do: exit 3 stays 3, death by SIGKILL (9) becomes
// 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess() : state_(new State) {}

ChildProcess::~ChildProcess() {
  if (Running()) {
    Kill();
    int ignored;
    Wait(10000, &ignored);
  }
  delete state_;
}

void ChildProcess::RedirectOutput(const std::string& path) { state_->output = path; }

bool ChildProcess::Start(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment) {
  if (Running()) return false;
  std::vector<std::string> arguments;
  arguments.push_back(path);
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings, so the vector must not grow or change from here until the
  // spawn.
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  std::vector<std::string> variables = EnvironmentWith(environment);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(&variable[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!state_->output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, state_->output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both streams share one open file and its offset, so neither overwrites the other's text.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t pid;
  int result = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return false;
  state_->pid = pid;
  state_->reaped = false;
  return true;
}

bool ChildProcess::Wait(unsigned timeoutMs, int* exitCode) {
  if (state_->pid < 0) return false;
  // Once reaped, the pid is gone for waitpid; later calls answer from the stored exit code.
  if (!state_->reaped) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      int status;
      pid_t result = waitpid(state_->pid, &status, WNOHANG);
      if (result == state_->pid) {
        state_->reaped = true;
        state_->exitCode = ExitCodeOf(status);
        break;
      }
      if (result < 0 && errno != EINTR) return false;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
      // The time is tested after waitpid, so a timeout of 0 still asks once.
      if (elapsed >= static_cast<long long>(timeoutMs)) return false;
      struct timespec pause = {0, 2000000};
      nanosleep(&pause, nullptr);
    }
  }
  if (exitCode != nullptr) *exitCode = state_->exitCode;
  return true;
}

void ChildProcess::Kill() {
  if (Running()) kill(state_->pid, SIGKILL);
}

// Stays true for a child that has ended until Wait reaps it; until then its pid cannot be reused,
// so Kill cannot hit another process.
bool ChildProcess::Running() const { return state_->pid >= 0 && !state_->reaped; }

std::string CurrentExecutablePath() {
  char buffer[4096];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length < 0) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

bool CanRunThisProgramAsNobody(std::string* why) {
  static const char kSetpriv[] = "/usr/bin/setpriv";
  if (geteuid() != 0) {
    *why = "needs root to run a child as another account";
    return false;
  }
  if (access(kSetpriv, X_OK) != 0) {
    *why = "setpriv is not installed";
    return false;
  }
  ChildProcess probe;
  probe.RedirectOutput("/dev/null");
  int exitCode = -1;
  // Listing the tests loads the program without running a test, which shows that the account can
  // reach and execute it.
  if (!probe.Start(kSetpriv, {"--reuid=65534", "--regid=65534", "--clear-groups",
                              CurrentExecutablePath(), "--gtest_list_tests"}) ||
      !probe.Wait(30000, &exitCode) || exitCode != 0) {
    *why = "the account nobody cannot run the test program from here";
    return false;
  }
  return true;
}
