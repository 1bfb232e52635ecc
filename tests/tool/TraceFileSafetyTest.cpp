// qvondem-host scan with a trace file path that is no regular file, or a
// link another account planted in a sticky world-writable folder: the tool
// refuses it before anything is scanned (status 2), and nothing reaches the
// FIFO or the link's target.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

class TraceFileSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() /
            ("qv-tracefile-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir / "scan");
    std::ofstream(m_dir / "scan" / "clean.txt") << "clean\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  std::string P(const std::string& name) const { return (m_dir / name).string(); }
  ToolRun Scan(const std::string& trace) {
    return RunTool({"scan", "--timeout", "60", "--trace-file", trace, "--trace-level", "5",
                    P("scan")},
                   m_dir.string());
  }

  fs::path m_dir;
};

TEST_F(TraceFileSafety, AFifoWithAReaderGetsNothingAndTheScanFinishes) {
  std::string fifo = P("trace.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader is there, so opening it for writing would not fail by itself.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ToolRun run = Scan(fifo);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "") << "nothing is scanned";
  EXPECT_EQ(run.err, "qvondem-host: cannot create the trace file " + fifo + ": a FIFO, not a regular file\n");
  char byte = 0;
  EXPECT_LE(read(reader, &byte, 1), 0) << "a trace line went into the FIFO";
  close(reader);
}

TEST_F(TraceFileSafety, AnotherAccountsLinkInAStickyFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another account";
  std::string victim = P("victim.log");
  std::ofstream(victim) << "not for the trace\n";
  fs::create_directories(m_dir / "shared");
  ASSERT_EQ(chmod(P("shared").c_str(), 01777), 0);
  std::string link = P("shared/trace.log");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  ToolRun run = Scan(link);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "") << "nothing is scanned";
  EXPECT_EQ(run.err, "qvondem-host: cannot create the trace file " + link +
                         ": a link in a sticky world-writable folder that belongs to neither this user "
                         "nor the folder's owner\n");
  EXPECT_EQ(ReadWholeFile(victim), "not for the trace\n");
}

}  // namespace
#endif
