// Runs a program with a pseudo-terminal as its standard input, output and
// error, of a given width, and keeps everything it wrote to the terminal.
#pragma once

#include <string>
#include <vector>

struct PtyRun {
  int status = -1;     // the exit status; -1 when it did not end in time
  std::string output;  // the terminal's bytes, as the program wrote them (with "\r\n" for "\n")
};

PtyRun RunInPty(const std::vector<std::string>& argv, unsigned short columns, int timeoutSeconds);
