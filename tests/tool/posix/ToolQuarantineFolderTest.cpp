// The quarantine folder is trusted only when no other account can reach into
// it: a real folder (not a link), owned by the running user, that no group or
// other account may write. The tool refuses any other before it scans; the
// scanner checks again, on the descriptor it moves files into, when a file
// goes there.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/engines/Signatures.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

const uid_t kOtherAccount = 65534;  // nobody

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ToolQuarantineFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-qdir-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  std::string P(const std::string& relative) const { return (m_dir / relative).string(); }
  std::string Write(const std::string& relative, const std::string& content) {
    fs::path path = m_dir / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  fs::path m_dir;
};

struct FolderCase {
  const char* name;
  // Makes "q" in the test folder; false when this system or account cannot.
  std::function<bool(const fs::path& dir)> make;
  const char* reason;
};

bool Link(const fs::path& dir) {
  fs::create_directories(dir / "target");
  fs::permissions(dir / "target", fs::perms::owner_all);
  fs::create_directory_symlink(dir / "target", dir / "q");
  return true;
}

bool OwnedByAnother(const fs::path& dir) {
  fs::create_directories(dir / "q");
  fs::permissions(dir / "q", fs::perms::owner_all);
  return geteuid() == 0 && chown((dir / "q").c_str(), kOtherAccount, kOtherAccount) == 0;
}

bool WritableByAll(const fs::path& dir) {
  fs::create_directories(dir / "q");
  fs::permissions(dir / "q", fs::perms::all);
  return true;
}

bool StickyAndWritableByAll(const fs::path& dir) {
  fs::create_directories(dir / "q");
  fs::permissions(dir / "q", fs::perms::all | fs::perms::sticky_bit);
  return true;
}

bool WritableByGroup(const fs::path& dir) {
  fs::create_directories(dir / "q");
  fs::permissions(dir / "q", fs::perms::owner_all | fs::perms::group_all);
  return true;
}

bool AFile(const fs::path& dir) {
  std::ofstream(dir / "q") << "a file";
  return true;
}

class ToolQuarantineFolderRefused : public ToolQuarantineFolderTest,
                                    public ::testing::WithParamInterface<FolderCase> {};

TEST_P(ToolQuarantineFolderRefused, TheToolSaysWhyWithStatusTwoBeforeScanning) {
  const FolderCase& c = GetParam();
  const std::string virus = Write("tree/eicar.com", TestVirusString());
  if (!c.make(m_dir)) GTEST_SKIP() << "this account cannot make that folder";
  ToolRun run = RunTool({"scan", "--answer", "quarantine", "--quarantine-dir", P("q"), P("tree")}, m_dir.string());

  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_EQ(run.err, "qvondem-host: cannot use the quarantine folder " + P("q") + ": " + c.reason + "\n");
  EXPECT_EQ(run.out, "") << "nothing was scanned";
  EXPECT_EQ(ReadWholeFile(virus), TestVirusString());
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(P("target"), ec) || fs::is_empty(P("target"), ec));
}

const FolderCase kRefusedFolders[] = {
    {"ALink", Link, "is a symbolic link"},
    {"OwnedByAnotherAccount", OwnedByAnother, "owned by another user"},
    {"WritableByAll", WritableByAll, "writable by group or others"},
    {"StickyAndWritableByAll", StickyAndWritableByAll, "writable by group or others"},
    {"WritableByGroup", WritableByGroup, "writable by group or others"},
    {"AFile", AFile, "Not a directory"},
};

INSTANTIATE_TEST_SUITE_P(Folders, ToolQuarantineFolderRefused, ::testing::ValuesIn(kRefusedFolders),
                         [](const ::testing::TestParamInfo<FolderCase>& info) {
                           return std::string(info.param.name);
                         });

struct LaterCase {
  const char* name;
  const char* change;  // shell command run in the test folder after the tool's check
  const char* reason;
};

class ToolQuarantineFolderChanged : public ToolQuarantineFolderTest,
                                    public ::testing::WithParamInterface<LaterCase> {};

// The folder passed the tool's check and is changed before the file goes
// there (while the host answers): the scanner refuses it on its own look.
TEST_P(ToolQuarantineFolderChanged, TheScannerRefusesTheFolderWhenTheFileWouldGoThere) {
  const LaterCase& c = GetParam();
  const std::string virus = Write("tree/eicar.com", TestVirusString());
  fs::create_directories(P("q"));
  fs::create_directories(P("target"));
  const std::string change = "cd '" + m_dir.string() + "' && " + c.change;
  ToolRun run = RunTool({"scan", "--answer", "quarantine", "--quarantine-dir", P("q"), "--before-action", change,
                         P("tree")},
                        m_dir.string());

  // A detection wins over the failed action in the exit status.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, virus + ": not quarantined: cannot use the quarantine folder: " + c.reason + "\n"))
      << run.err;
  EXPECT_TRUE(Contains(run.out, "\nQuarantined: 0\nActions failed: 1\n")) << run.out;
  EXPECT_EQ(ReadWholeFile(virus), TestVirusString());
  EXPECT_TRUE(fs::is_empty(P("target")));
  std::error_code ec;
  EXPECT_TRUE(!fs::is_directory(fs::symlink_status(P("q"), ec)) || fs::is_empty(P("q"), ec));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ToolQuarantineFolderChanged,
    ::testing::Values(LaterCase{"ReplacedByALink", "rmdir q && ln -s target q", "is a symbolic link"},
                      LaterCase{"OpenedToAll", "chmod 0777 q", "writable by group or others"}),
    [](const ::testing::TestParamInfo<LaterCase>& info) { return std::string(info.param.name); });

}  // namespace
