// Stops that always stop: a scan thread stuck in a read or an engine call
// (the engine's test hook that never returns) does not keep the tool from
// ending on --timeout or on the first SIGINT/SIGTERM. The tool leaves that
// read behind, names it in the summary and ends with status 2 or 128+n.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/CapturedChild.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tool as a child process with the engine's hook set for files named
// `stuck`; its output in files of `folder`.
class StuckTool : public CapturedChild {
 public:
  StuckTool(const std::vector<std::string>& args, const std::string& folder, const std::string& stuck)
      : CapturedChild(QV_TOOL_PATH, args, folder + "/stuck",
                      {"QV_TEST_ENGINE_NEVER_RETURNS=" + stuck,
                       "QV_TEST_ENGINE_NEVER_RETURNS_MARK=" + MarkPath(folder)}) {}
  // The file the engine's hook makes once the read that never returns has begun.
  static std::string MarkPath(const std::string& folder) { return folder + "/stuck.entered"; }
};

bool WaitForFile(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ToolStopBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-stop-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir / "tree");
    std::ofstream(m_dir / "tree" / "a-clean.txt") << "clean";
    std::ofstream(m_dir / "tree" / "stuck.bin") << "never answers";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  std::string P(const std::string& relative) const { return (m_dir / relative).string(); }
  fs::path m_dir;
};

struct StopCase {
  const char* name;
  const char* threads;
  int signal;  // 0: the time-out stops the scan
  int status;
  const char* reason;
};

class ToolStuckRead : public ToolStopBoundTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ToolStuckRead, TheToolEndsAndNamesTheReadItLeaves) {
  const StopCase& c = GetParam();
  std::vector<std::string> args = {"scan", "--threads", c.threads, "--host-log", P("host.jsonl")};
  if (c.signal == 0) args.insert(args.end(), {"--timeout", "2"});
  args.push_back(P("tree"));
  StuckTool tool(args, m_dir.string(), "stuck.bin");
  if (c.signal != 0) {
    ASSERT_TRUE(WaitForText(P("host.jsonl"), "\"name\":\"TS_RUNNING\""));
    // The stop comes while the read is under way, not before it began.
    ASSERT_TRUE(WaitForFile(StuckTool::MarkPath(m_dir.string())));
    tool.Signal(c.signal);
  }
  const int status = tool.Wait();
  const std::string out = tool.Out(), err = tool.Err();
  ASSERT_NE(status, -1) << "the tool did not end\n" << out << err;

  EXPECT_EQ(status, c.status) << out << err;
  EXPECT_TRUE(Contains(out, "\nStill being read: " + P("tree/stuck.bin") + "\n")) << out;
  EXPECT_TRUE(Contains(out, std::string("\nResult: aborted (") + c.reason + ")\n")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ToolStuckRead,
    ::testing::Values(StopCase{"TimeOutOneThread", "1", 0, 2, "time-out after 2 s"},
                      StopCase{"TimeOutFourThreads", "4", 0, 2, "time-out after 2 s"},
                      StopCase{"TerminateOneThread", "1", SIGTERM, 128 + SIGTERM, "interrupted by SIGTERM"},
                      StopCase{"TerminateFourThreads", "4", SIGTERM, 128 + SIGTERM, "interrupted by SIGTERM"},
                      StopCase{"InterruptOneThread", "1", SIGINT, 128 + SIGINT, "interrupted by SIGINT"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// /proc/kmsg waits for the kernel's next message: a file of the system's live
// state without a size, it is not read, and the scan ends at once.
TEST_F(ToolStopBoundTest, ProcKmsgNamedOnTheCommandLineIsNotReadAndTheScanEnds) {
  const int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
  if (fd < 0) GTEST_SKIP() << "/proc/kmsg cannot be opened here (the tests need root for it)";
  close(fd);
  StuckTool tool({"scan", "--timeout", "2", "/proc/kmsg"}, m_dir.string(), "");
  const int status = tool.Wait();
  const std::string out = tool.Out(), err = tool.Err();
  ASSERT_NE(status, -1) << "the tool did not end\n" << out << err;
  EXPECT_EQ(status, 0) << out << err;
  EXPECT_TRUE(Contains(out, "\nScanned objects: 0\nFound: 0\nErrors: 0\nNot processed: 1\n")) << out;
  EXPECT_TRUE(Contains(out, "\nResult: complete\n")) << out;
}

}  // namespace
