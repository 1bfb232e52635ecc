// Runs the built qvondem-host as a process, its output kept in files.
#pragma once

#include <string>
#include <vector>

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with `args` through the system's command interpreter, standard
// output and standard error redirected into files in `folder`.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& folder);

std::string ReadWholeFile(const std::string& path);
