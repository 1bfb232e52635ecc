/*
 * Runs ClamAV's programs as child processes and writes the one-signature database they load. Spawn
 * starts a child with its output in a file; RunProgram waits for it and counts the FOUND lines in
 * that file, while ClamDaemon keeps its child running between Start and Stop. Start writes the
 * configuration that clamd and clamdscan both read, then uses a clamdscan ping to learn when clamd
 * is ready.
 */
#include "bench/ClamPeers.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "scanner/engines/Signatures.h"

namespace {

// Forks and runs `argv` with stdout and stderr to `outputPath`; the child
// ends when this process does. -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outputPath) {
  // The pointers borrow the strings of `argv`, which must live until the exec; execvp needs the
  // closing null.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The setting survives the exec. The kernel sends the signal when the thread that forked ends,
    // so that thread has to live as long as the child is needed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execvp(args[0], args.data());
    // A program that cannot be executed shows up as exit status 127, not as a failed Spawn. _exit
    // leaves the stdio buffers copied from the parent unflushed, so nothing is written twice.
    _exit(127);
  }
  close(out);
  return pid;
}

// A wait interrupted by a signal is taken up again; a child killed by a signal gives -1.
int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string WriteClamDatabase(const std::string& folder) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : TestVirusString()) {
    // High half first: the byte 0x4b becomes "4b".
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  std::string path = folder + "/bench.ndb";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "QV.Bench.TestFile:0:*:" << hex << "\n";
  out.close();
  return out ? path : std::string();
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& folder) {
  ProgramRun run;
  // Each run overwrites the same file, so runs sharing a folder must follow one another.
  const std::string outputPath = folder + "/program-output.txt";
  pid_t pid = Spawn(argv, outputPath);
  if (pid < 0) return run;
  run.started = true;
  run.status = WaitFor(pid);
  run.output = ReadText(outputPath);
  std::istringstream lines(run.output);
  std::string line;
  const std::string found = " FOUND";
  while (std::getline(lines, line)) {
    // The length is checked first, as the subtraction would wrap on a shorter line.
    if (line.size() >= found.size() && line.compare(line.size() - found.size(), found.size(), found) == 0)
      ++run.foundLines;
  }
  return run;
}

ClamDaemon::~ClamDaemon() { Stop(); }

bool ClamDaemon::Start(const std::string& folder, const std::string& databaseFolder, int threads) {
  m_config = folder + "/clamd.conf";
  {
    // The block closes the stream, so the whole configuration is on file before clamd starts.
    std::ofstream config(m_config, std::ios::trunc);
    config << "LocalSocket " << folder << "/clamd.sock\n"
           << "DatabaseDirectory " << databaseFolder << "\n"
           << "MaxThreads " << threads << "\n"
           << "Foreground yes\n"
           << "LogFile " << folder << "/clamd.log\n";
    if (!config) {
      m_error = "cannot write " + m_config;
      return false;
    }
  }
  m_pid = Spawn({"clamd", "--config-file=" + m_config}, folder + "/clamd.out");
  if (m_pid < 0) {
    m_error = "cannot start clamd";
    return false;
  }
  // Up to a minute for the database to load and the socket to answer.
  ProgramRun ping = RunProgram({"clamdscan", "--config-file=" + m_config, "--ping", "60:1"}, folder);
  if (!ping.started || ping.status != 0) {
    m_error = ping.started ? "clamd did not answer on its socket" : "cannot run clamdscan";
    Stop();
    return false;
  }
  return true;
}

// Asks clamd to end and polls for up to 100 times 100 ms, about ten seconds, before killing it.
// Either way the child is reaped and `m_pid` goes back to -1, which makes a second call, such as
// the destructor's, do nothing.
void ClamDaemon::Stop() {
  if (m_pid < 0) return;
  kill(m_pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(m_pid, SIGKILL);
  WaitFor(m_pid);
  m_pid = -1;
}
