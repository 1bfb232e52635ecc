// Filters a user gives cannot be turned against the scan by the names of the
// tree: an expression that backtracking matchers take exponential time on
// ends, over a deep tree, well inside the time-out.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "scanner/engines/Signatures.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ToolFilterTest, AnExponentialExpressionOverADeepTreeEndsWithinTheTimeOut) {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("qv-filter-" + std::to_string(random()) + std::to_string(random()));
  fs::path deep = dir / "tree";
  for (int i = 0; i < 24; ++i) deep /= "d" + std::to_string(i);
  fs::create_directories(deep / ".git");
  std::ofstream(deep / ".git" / "eicar.com") << TestVirusString();
  std::ofstream(deep / "clean.txt") << "clean";

  ToolRun run = RunTool({"scan", "--timeout", "5", "--exclude-dir", "(.*/)*[.]git$", (dir / "tree").string()},
                        dir.string());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "\nScanned objects: 1\nFound: 0\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "\nResult: complete\n")) << run.out;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
