// qvondem-host as a drop-in for scripts written against clamscan: the same
// trees scanned by both tools, side by side, give the same exit status and
// the same detection lines.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "scanner/engines/Signatures.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text` that end in " FOUND".
std::vector<std::string> FoundLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.size() > 6 && line.compare(line.size() - 6, 6, " FOUND") == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class ClamscanParityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed (Debian package clamav)";
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-parity-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir / "out");
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // The results of a run as another account are written here.
    fs::permissions(m_dir / "out", fs::perms::all);
    // A signature of the test file for both tools: an MD5 signature "md5:size:name".
    Write("db/own.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Own.TestFile\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  std::string P(const std::string& relative) const { return (m_dir / relative).string(); }
  std::string Write(const std::string& relative, const std::string& content) {
    const fs::path path = m_dir / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Runs `program` with `args` in the test folder, as the account nobody when
  // `asNobody`, standard input empty.
  ToolRun Run(const std::string& program, const std::vector<std::string>& args, bool asNobody) {
    std::string command = "cd " + Quote(m_dir.string()) + " && ";
    if (asNobody) command += "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    command += Quote(program);
    for (const std::string& arg : args) command += " " + Quote(arg);
    command += " > " + Quote(P("out/run.out")) + " 2> " + Quote(P("out/run.err")) + " < /dev/null";
    ToolRun run;
    const int raw = system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadWholeFile(P("out/run.out"));
    run.err = ReadWholeFile(P("out/run.err"));
    return run;
  }
  ToolRun Clamscan(std::vector<std::string> args, bool asNobody = false) {
    args.insert(args.begin(), {"--no-summary", "-d", P("db/own.hdb")});
    return Run("/usr/bin/clamscan", args, asNobody);
  }
  ToolRun Tool(std::vector<std::string> args, bool asNobody = false) {
    args.insert(args.begin(), {"scan", "-d", P("db/own.hdb")});
    return Run(QV_TOOL_PATH, args, asNobody);
  }

  fs::path m_dir;
};

// A detection wins over a failure in both tools: a tree with the test file
// and a file its reader may not open exits 1, as does the test file alone;
// the unreadable file alone exits 2, a clean tree 0. The failure is still
// counted in the summary and the JSON.
TEST_F(ClamscanParityTest, AFindingWinsOverAnErrorInTheExitStatus) {
  std::string why;
  if (!CanRunThisProgramAsNobody(&why)) GTEST_SKIP() << why;
  const std::string virus = TestVirusString();
  struct Case {
    const char* name;
    bool withVirus;
    bool withLocked;
    int status;
  };
  const Case cases[] = {
      {"found and an error", true, true, 1},
      {"found", true, false, 1},
      {"an error", false, true, 2},
      {"clean", false, false, 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(m_dir / "tree");
    Write("tree/clean.txt", "clean");
    if (c.withVirus) Write("tree/eicar.com", virus);
    if (c.withLocked) fs::permissions(Write("tree/locked.txt", "secret"), fs::perms::none);

    const ToolRun clam = Clamscan({"-r", P("tree")}, true);
    EXPECT_EQ(clam.status, c.status) << c.name << "\n" << clam.out << clam.err;
    const ToolRun tool = Tool({"--json", P("out/results.json"), P("tree")}, true);
    EXPECT_EQ(tool.status, c.status) << c.name << "\n" << tool.out << tool.err;
    EXPECT_EQ(FoundLines(tool.out), FoundLines(clam.out)) << c.name;
    EXPECT_EQ(FoundLines(tool.out).size(), c.withVirus ? 1u : 0u) << c.name << tool.out;

    const std::string json = ReadWholeFile(P("out/results.json"));
    EXPECT_TRUE(Contains(json, "\"exitCode\": " + std::to_string(c.status))) << c.name << json;
    if (c.withLocked) {
      EXPECT_TRUE(Contains(tool.err, P("tree/locked.txt") + ": cannot open file: Permission denied ERROR\n"))
          << c.name << tool.err;
      EXPECT_TRUE(Contains(tool.out, "\nErrors: 1\n")) << c.name << tool.out;
      EXPECT_TRUE(Contains(json, "\"errors\": 1")) << c.name << json;
      EXPECT_TRUE(Contains(json, "locked.txt")) << c.name << json;
    } else {
      EXPECT_TRUE(Contains(tool.out, "\nErrors: 0\n")) << c.name << tool.out;
    }
  }
}

}  // namespace
