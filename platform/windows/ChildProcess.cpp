// Child processes with CreateProcessA.
#include "platform/ChildProcess.h"

#include <string.h>

#include "platform/Win32.h"

// Runs one child at a time through the process handle kept here. Start turns the arguments into
// one quoted command line, merges any extra environment entries with the inherited ones and stores
// the new handle. Wait stores the exit code once the child has ended, so later calls answer
// without asking the system again. The handle stays open until the next successful check in Start
// or the destructor closes it.
struct ChildProcess::State {
  HANDLE process = nullptr;
  bool ended = false;
  int exitCode = 0;
};

namespace {

// Exit code given to a child ended by Kill: 128 + 9, as a child ended by
// SIGKILL reports elsewhere.
const UINT kKilledExitCode = 137;

// One argument quoted so that the child's C run-time parses it back unchanged:
// backslashes are literal except before a quote, where each must be doubled.
void AppendQuoted(std::string& line, const std::string& argument) {
  // An empty argument needs its quotes, or the child would not see it at all.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += argument;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubles the pending backslashes and adds one to escape the quote: one backslash before a
      // quote becomes three.
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote follows, so trailing backslashes are doubled too: `C:\my dir\` ends in two.
  line.append(backslashes * 2, '\\');
  line += '"';
}

// Windows ignores case in variable names, so "Path=x" and "PATH=y" must both give "PATH".
std::string NameOf(const std::string& entry) {
  // Entries such as "=C:=C:\dir" keep their leading '='.
  size_t equals = entry.find('=', 1);
  std::string name = entry.substr(0, equals);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

// The inherited environment with `added` entries added or replacing theirs, as
// an environment block: "NAME=value\0" entries and a final "\0".
std::string EnvironmentBlock(const std::vector<std::string>& added) {
  std::vector<std::string> entries(added.begin(), added.end());
  char* inherited = GetEnvironmentStringsA();
  if (inherited != nullptr) {
    for (const char* entry = inherited; *entry != '\0'; entry += strlen(entry) + 1) {
      std::string text(entry);
      bool replaced = false;
      for (const std::string& extra : added)
        if (NameOf(extra) == NameOf(text)) replaced = true;
      if (!replaced) entries.push_back(text);
    }
    FreeEnvironmentStringsA(inherited);
  }
  std::string block;
  for (const std::string& entry : entries) {
    block += entry;
    block += '\0';
  }
  block += '\0';
  return block;
}

}  // namespace

ChildProcess::ChildProcess() : state_(new State) {}

ChildProcess::~ChildProcess() {
  // TerminateProcess only starts the ending, hence the wait, limited to ten seconds.
  if (Running()) {
    Kill();
    int ignored;
    Wait(10000, &ignored);
  }
  if (state_->process != nullptr) CloseHandle(state_->process);
  delete state_;
}

bool ChildProcess::Start(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment) {
  if (Running()) return false;
  if (state_->process != nullptr) {
    CloseHandle(state_->process);
    state_->process = nullptr;
  }
  std::string line;
  AppendQuoted(line, path);
  for (const std::string& argument : args) {
    line += ' ';
    AppendQuoted(line, argument);
  }
  std::string block;
  if (!environment.empty()) block = EnvironmentBlock(environment);

  STARTUPINFOA startup;
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info;
  memset(&info, 0, sizeof(info));
  // The command line is passed as a writable buffer, as the call requires. A null block lets the
  // child inherit this process's environment.
  if (!CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, FALSE, 0,
                      block.empty() ? nullptr : &block[0], nullptr, &startup, &info))
    return false;
  CloseHandle(info.hThread);
  state_->process = info.hProcess;
  state_->ended = false;
  state_->exitCode = 0;
  return true;
}

bool ChildProcess::Wait(unsigned timeoutMs, int* exitCode) {
  if (state_->process == nullptr) return false;
  if (!state_->ended) {
    // A timeout leaves the state unchanged, so the caller can wait again.
    if (WaitForSingleObject(state_->process, timeoutMs) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (!GetExitCodeProcess(state_->process, &code)) return false;
    state_->ended = true;
    state_->exitCode = static_cast<int>(code);
  }
  if (exitCode != nullptr) *exitCode = state_->exitCode;
  return true;
}

void ChildProcess::Kill() {
  if (Running()) TerminateProcess(state_->process, kKilledExitCode);
}

// Asks the handle, not the exit code: a child may really exit with 259, the value of STILL_ACTIVE.
bool ChildProcess::Running() const {
  return state_->process != nullptr && !state_->ended &&
         WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT;
}

std::string CurrentExecutablePath() {
  char path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  // A path that does not fit is cut and reported with the buffer's size, so it gives an empty
  // string.
  if (length == 0 || length >= sizeof(path)) return std::string();
  return std::string(path, length);
}
