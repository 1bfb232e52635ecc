// Child processes with CreateProcessA.
#include "tests/support/ChildProcess.h"

#include <windows.h>

#include <map>

// Runs one child process at a time through Win32 handles, which stay open after its end so that
// the exit code can be fetched. Start quotes the arguments into one command line, merges the
// environment and creates the process; Wait blocks on the handle and stores the result in the
// shared State. The handles are closed by the next Start or by the destructor. An ended child
// counts as running until a Wait has seen it.
struct ChildProcess::State {
  PROCESS_INFORMATION process = {};
  bool started = false;
  bool ended = false;
  int exitCode = 0;
  std::string output;
};

namespace {

// Quotes one argument by the rules CommandLineToArgvW and the CRT follow.
std::string Quote(const std::string& argument) {
  // An empty argument must be quoted, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes act as escapes just before a quote: one backslash and a quote become three
    // backslashes and a quote. Elsewhere the run is copied as it is.
    if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
    else quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

// Windows ignores case in variable names, so the upper-case form serves as the map key: Path=x and
// PATH=y share the key PATH.
std::string UpperName(const std::string& entry) {
  // Entries such as "=C:=C:\dir" keep their leading '='.
  std::string name = entry.substr(0, entry.find('=', 1));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

}  // namespace

ChildProcess::ChildProcess() : state_(new State) {}

ChildProcess::~ChildProcess() {
  if (Running()) {
    Kill();
    int ignored;
    Wait(10000, &ignored);
  }
  if (state_->started) {
    CloseHandle(state_->process.hProcess);
    CloseHandle(state_->process.hThread);
  }
  delete state_;
}

void ChildProcess::RedirectOutput(const std::string& path) { state_->output = path; }

bool ChildProcess::Start(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment) {
  if (Running()) return false;
  if (state_->started) {
    CloseHandle(state_->process.hProcess);
    CloseHandle(state_->process.hThread);
    state_->started = false;
  }
  std::string commandLine = Quote(path);
  for (const std::string& argument : args) commandLine += " " + Quote(argument);

  // The inherited block with the added entries in place of same-named ones.
  std::map<std::string, std::string> variables;
  LPCH inherited = GetEnvironmentStringsA();
  for (LPCH entry = inherited; entry != nullptr && *entry != '\0'; entry += strlen(entry) + 1) {
    std::string text(entry);
    variables[UpperName(text)] = text;
  }
  if (inherited != nullptr) FreeEnvironmentStringsA(inherited);
  for (const std::string& added : environment) variables[UpperName(added)] = added;
  std::string block;
  for (const auto& variable : variables) {
    block += variable.second;
    block.push_back('\0');
  }
  // A second NUL after the last entry ends the block.
  block.push_back('\0');

  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  HANDLE output = INVALID_HANDLE_VALUE;
  if (!state_->output.empty()) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    output = CreateFileA(state_->output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output != INVALID_HANDLE_VALUE) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      // With STARTF_USESTDHANDLES all three handles are taken from here, so the input must be
      // filled in too.
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = output;
      startup.hStdError = output;
    }
  }
  std::string mutableLine = commandLine;
  BOOL created = CreateProcessA(path.c_str(), &mutableLine[0], nullptr, nullptr, TRUE, 0,
                                &block[0], nullptr, &startup, &state_->process);
  // The child holds its own inherited handle; this one is no longer needed.
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  if (!created) return false;
  state_->started = true;
  state_->ended = false;
  return true;
}

bool ChildProcess::Wait(unsigned timeoutMs, int* exitCode) {
  if (!state_->started) return false;
  if (!state_->ended) {
    if (WaitForSingleObject(state_->process.hProcess, timeoutMs) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(state_->process.hProcess, &code);
    state_->exitCode = static_cast<int>(code);
    state_->ended = true;
  }
  if (exitCode != nullptr) *exitCode = state_->exitCode;
  return true;
}

void ChildProcess::Kill() {
  // 137, the code the POSIX side gives for a child ended by SIGKILL.
  if (Running()) TerminateProcess(state_->process.hProcess, 128 + 9);
}

bool ChildProcess::Running() const { return state_->started && !state_->ended; }

std::string CurrentExecutablePath() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  // A length equal to the buffer size means a cut-off path, which is not returned.
  if (length == 0 || length >= sizeof(path)) return std::string();
  return std::string(path, length);
}
