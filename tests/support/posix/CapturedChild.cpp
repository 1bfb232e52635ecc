// Captured children with fork and execve, reaped by polling waitpid.
#include "tests/support/CapturedChild.h"

#include "tests/support/Environment.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Starts a program with its output going to two files and reads those files back for the test. The
// constructor forks, and the parent returns at once with the child's id; the child rewires its
// descriptors, may change account and then becomes the program. Wait polls for the end and marks
// the child reaped, which tells the destructor whether there is still a process to kill. Out and
// Err read the files afresh on each call, so they also show partial output while the child runs.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

CapturedChild::CapturedChild(const std::string& program, const std::vector<std::string>& args,
                             const std::string& outputStem, const std::vector<std::string>& environment,
                             const passwd* user)
    : m_out(outputStem + ".out"), m_err(outputStem + ".err") {
  // Everything the child needs is made before the fork.
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> rawArgs;
  for (std::string& arg : argv) rawArgs.push_back(&arg[0]);
  rawArgs.push_back(nullptr);
  std::vector<std::string> variables = EnvironmentWith(environment);
  std::vector<char*> rawVariables;
  for (std::string& variable : variables) rawVariables.push_back(&variable[0]);
  rawVariables.push_back(nullptr);
  const uid_t uid = user != nullptr ? user->pw_uid : 0;
  const gid_t gid = user != nullptr ? user->pw_gid : 0;

  m_pid = fork();
  if (m_pid != 0) return;
  // The child: only async-signal-safe calls until exec.
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(120);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (user != nullptr) {
    // Groups and gid go before the uid: once setuid has given up root, the other two calls would
    // be refused.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(121);
  }
  execve(rawArgs[0], rawArgs.data(), rawVariables.data());
  // Reached when execve fails. _exit skips the exit handlers and stdio buffers copied from the
  // parent; 120, 121 and 122 tell which step failed.
  _exit(122);
}

CapturedChild::~CapturedChild() {
  if (m_pid > 0 && !m_reaped) {
    kill(m_pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking call ends, and it leaves no zombie behind.
    waitpid(m_pid, nullptr, 0);
  }
}

void CapturedChild::Signal(int number) { kill(m_pid, number); }

int CapturedChild::Wait() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_reaped = true;
      // A signal is reported above the range of exit codes (0 to 255): SIGKILL, 9, gives 1009.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string CapturedChild::Out() const { return ReadFile(m_out); }
std::string CapturedChild::Err() const { return ReadFile(m_err); }

bool WaitForText(const std::string& path, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
