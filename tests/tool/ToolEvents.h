// The scan events a run of qvondem-host forwarded to the host, read back from
// its host log (--host-log), and a scratch folder for such runs.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tool/ToolProcess.h"

struct ToolEvent {
  uint32_t code = 0;
  uint32_t kind = 0;       // SCAN_OBJECT_*; 0 for a task event
  std::string path;        // UTF-8
  uint32_t value = 0;      // item 2's value
  std::string detail;      // item 2's text, UTF-8
};

// The forwarded events of a host log, in their order. A line that is not
// JSON or a command that does not decode fails the calling test.
std::vector<ToolEvent> ForwardedEvents(const std::string& hostLog);

// Codes per path (lexically normal UTF-8), object events only.
std::map<std::string, std::vector<uint32_t>> CodesByPath(const std::vector<ToolEvent>& events);

class ToolTestFolder : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string P(const std::string& relative) const;
  std::string Write(const std::string& relative, const std::string& content);
  // The anti-virus test file, put together from pieces here.
  std::string WriteTestFile(const std::string& relative);
  // Runs the tool; "\r\n" in its output reads as "\n".
  ToolRun Run(const std::vector<std::string>& args);

  std::filesystem::path m_dir;
};
