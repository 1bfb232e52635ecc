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

// The way to the quarantine folder is opened one folder at a time from the
// root, a link on it followed under the rule the tool's named files follow:
// a link another account planted in a sticky world-writable folder is
// refused; one of the running user (root here, when the tests run as root)
// or of the folder's owner is followed, as system links are.
struct WayCase {
  const char* name;
  uid_t linkOwner;    // 0: the running user
  uid_t folderOwner;  // of the sticky folder holding the link; 0: the running user
  bool folderThere;   // the quarantine folder is there (the running user's, 0700) before the scan
  bool move;          // --move DIR instead of --answer quarantine --quarantine-dir DIR
  bool followed;
};

class ToolQuarantineWay : public ToolQuarantineFolderTest, public ::testing::WithParamInterface<WayCase> {};

TEST_P(ToolQuarantineWay, ALinkOnTheWayIsFollowedOnlyUnderTheStickyFolderRule) {
  const WayCase& c = GetParam();
  if ((c.linkOwner != 0 || c.folderOwner != 0) && geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a link or a folder away";
  }
  const std::string virus = Write("tree/eicar.com", TestVirusString());
  fs::create_directories(P("shared"));
  fs::create_directories(P("target"));
  fs::permissions(P("target"), fs::perms::owner_all);
  if (c.folderThere) {
    fs::create_directories(P("target/q"));
    fs::permissions(P("target/q"), fs::perms::owner_all);
  }
  fs::create_directory_symlink(P("target"), P("shared/way"));
  if (c.linkOwner != 0) {
    ASSERT_EQ(0, lchown(P("shared/way").c_str(), c.linkOwner, c.linkOwner));
  }
  if (c.folderOwner != 0) {
    ASSERT_EQ(0, chown(P("shared").c_str(), c.folderOwner, c.folderOwner));
  }
  ASSERT_EQ(0, chmod(P("shared").c_str(), 01777));
  const std::string quarantine = P("shared/way/q");
  std::vector<std::string> args = {"scan"};
  if (c.move) {
    args.insert(args.end(), {"--move", quarantine});
  } else {
    args.insert(args.end(), {"--answer", "quarantine", "--quarantine-dir", quarantine});
  }
  args.push_back(P("tree"));
  ToolRun run = RunTool(args, m_dir.string());

  if (!c.followed) {
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "qvondem-host: cannot use the quarantine folder " + quarantine +
                           ": a link in a sticky world-writable folder that belongs to neither this user "
                           "nor the folder's owner\n");
    EXPECT_EQ(run.out, "") << "nothing was scanned";
    EXPECT_EQ(ReadWholeFile(virus), TestVirusString());
    std::error_code ec;
    EXPECT_EQ(fs::exists(P("target/q"), ec), c.folderThere) << "nothing was made past the link";
    EXPECT_TRUE(!fs::exists(P("target/q"), ec) || fs::is_empty(P("target/q"), ec));
    return;
  }
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "\nQuarantined: 1\n")) << run.out;
  EXPECT_FALSE(fs::exists(virus));
  EXPECT_EQ(ReadWholeFile(P("target/q/eicar.com")), TestVirusString());
}

const WayCase kWays[] = {
    {"PlantedLinkRefused", kOtherAccount, 0, false, false, false},
    {"PlantedLinkRefusedWhenTheFolderIsThere", kOtherAccount, 0, true, false, false},
    {"PlantedLinkRefusedForMove", kOtherAccount, 0, true, true, false},
    {"OwnLinkFollowed", 0, 0, false, false, true},
    {"OwnLinkFollowedForMove", 0, 0, true, true, true},
    {"FolderOwnersLinkFollowed", kOtherAccount, kOtherAccount, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Ways, ToolQuarantineWay, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<WayCase>& info) { return std::string(info.param.name); });

// The way passed the tool's check and a link is planted on it before the
// file goes there: the scanner, walking the way again for the file, refuses.
TEST_F(ToolQuarantineFolderTest, TheScannerRefusesALinkPlantedOnTheWayAfterTheCheck) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  const std::string virus = Write("tree/eicar.com", TestVirusString());
  fs::create_directories(P("shared/way/q"));
  fs::permissions(P("shared/way/q"), fs::perms::owner_all);
  fs::create_directories(P("target/q"));
  fs::permissions(P("target/q"), fs::perms::owner_all);
  ASSERT_EQ(0, chmod(P("shared").c_str(), 01777));
  const std::string change = "cd '" + m_dir.string() +
                             "' && mv shared/way shared/old && ln -s ../target shared/way && chown -h " +
                             std::to_string(kOtherAccount) + " shared/way";
  ToolRun run = RunTool({"scan", "--answer", "quarantine", "--quarantine-dir", P("shared/way/q"),
                         "--before-action", change, P("tree")},
                        m_dir.string());

  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, virus +
                                    ": not quarantined: cannot use the quarantine folder: a link in a sticky "
                                    "world-writable folder that belongs to neither this user nor the folder's "
                                    "owner\n"))
      << run.err;
  EXPECT_TRUE(Contains(run.out, "\nQuarantined: 0\nActions failed: 1\n")) << run.out;
  EXPECT_EQ(ReadWholeFile(virus), TestVirusString());
  EXPECT_TRUE(fs::is_empty(P("target/q")));
  EXPECT_TRUE(fs::is_empty(P("shared/old/q")));
}

}  // namespace
