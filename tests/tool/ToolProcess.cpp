#include "tests/tool/ToolProcess.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef QV_TOOL_PATH
#error "QV_TOOL_PATH must name the built qvondem-host"
#endif

namespace fs = std::filesystem;

namespace {

// Double quotes work for both command interpreters (sh and cmd) as long as the
// argument holds no quote itself, which the tests' arguments never do.
std::string Quote(const std::string& arg) { return "\"" + arg + "\""; }

// std::system gives the exit code as it is where the interpreter returns it
// directly, and shifted left by 8 where it returns a wait status; the tool's
// codes are all below 256, so both forms decode the same way.
int ExitCode(int raw) {
  if (raw >= 256) return (raw >> 8) & 0xFF;
  return raw;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ToolRun RunTool(const std::vector<std::string>& args, const std::string& folder) {
  const std::string out = (fs::u8path(folder) / "tool.out").u8string();
  const std::string err = (fs::u8path(folder) / "tool.err").u8string();
  // The line starts with a command of its own so that cmd, seeing no quote
  // in the first place, leaves every quote of the line as it is.
  std::string command = "cd . && " + Quote(fs::u8path(QV_TOOL_PATH).make_preferred().u8string());
  for (const std::string& arg : args) command += " " + Quote(arg);
  command += " > " + Quote(out) + " 2> " + Quote(err) + " < " + Quote(out + ".in");
  { std::ofstream(fs::u8path(out + ".in")); }  // an empty standard input: not a terminal
  ToolRun run;
  run.status = ExitCode(std::system(command.c_str()));
  run.out = ReadWholeFile(out);
  run.err = ReadWholeFile(err);
  return run;
}
