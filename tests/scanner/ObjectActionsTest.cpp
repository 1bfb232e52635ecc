// The scan task's delete and quarantine act on the file it read and on
// nothing else: what is put in its place between the read and the answer is
// refused, and only a file gone from its place is reported deleted or
// quarantined.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "scanner/ObjectActions.h"
#include "scanner/engines/Signatures.h"
#include "tests/scanner/ScanFixture.h"

namespace fs = std::filesystem;

namespace {

using Codes = std::vector<uint32_t>;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct SwapCase {
  const char* name;
  uint32_t action;
  // What happens while the host answers the delete question; false when this
  // system cannot do it (the case is then skipped).
  std::function<bool(const fs::path& root)> swap;
  uint32_t refusal;
};

class ObjectActionsTest : public ScanFixture {};

class ObjectActionsSwap : public ScanFixture, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(ObjectActionsSwap, AReplacementBetweenTheReadAndTheActionIsRefused) {
  const SwapCase& c = GetParam();
  fs::path scanned = WriteTestVirus("tree/sub/eicar.com");
  fs::path outside = WriteTestVirus("outside/eicar.com");
  m_poster.answers = {{SCAN_MSG_ASK_DISINFECT, c.action}, {SCAN_MSG_ASK_DELETE, c.action}};
  bool swapped = true;
  m_poster.onAsk = [&](uint32_t msgId) {
    if (msgId == SCAN_MSG_ASK_DELETE) swapped = c.swap(m_root);
  };
  ScanSettings settings = SettingsFor({Path("tree")});
  settings.quarantineDir = Path("q").u8string();

  ASSERT_EQ(RunScan(settings), SCAN_OK);
  if (!swapped) GTEST_SKIP() << "this system cannot make that replacement";

  EXPECT_EQ(m_poster.CodesFor(scanned),
            (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_INFECTED, c.refusal}));
  for (const ScanEventRecord& e : m_poster.Events()) {
    if (e.code != c.refusal) continue;
    ASSERT_EQ(e.items.size(), 3u);
    EXPECT_FALSE(e.items[2].text.empty());
  }
  EXPECT_EQ(Read(outside), TestVirusString());
  EXPECT_EQ(m_poster.Statistics().back().deleted, 0u);
  EXPECT_EQ(m_poster.Statistics().back().quarantined, 0u);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(Path("q"), ec) || fs::is_empty(Path("q"), ec));
}

bool ReplaceFile(const fs::path& root) {
  std::error_code ec;
  fs::rename(root / "tree/sub/eicar.com", root / "moved.com", ec);
  if (ec) return false;
  fs::copy_file(root / "outside/eicar.com", root / "tree/sub/eicar.com", ec);
  return !ec;
}

bool FolderToLink(const fs::path& root) {
  std::error_code ec;
  fs::rename(root / "tree/sub", root / "moved", ec);
  if (ec) return false;
  fs::create_directory_symlink(root / "outside", root / "tree/sub", ec);
  return !ec;
}

bool FileToLink(const fs::path& root) {
  std::error_code ec;
  fs::rename(root / "tree/sub/eicar.com", root / "moved.com", ec);
  if (ec) return false;
  fs::create_symlink(root / "outside/eicar.com", root / "tree/sub/eicar.com", ec);
  return !ec;
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, ObjectActionsSwap,
    ::testing::Values(SwapCase{"FileReplacedDelete", SCAN_ACTION_DELETE, ReplaceFile, SCAN_EV_CANT_BE_DELETED},
                      SwapCase{"FileReplacedQuarantine", SCAN_ACTION_QUARANTINE, ReplaceFile,
                               SCAN_EV_NOT_QUARANTINED},
                      SwapCase{"FolderBecomesALinkDelete", SCAN_ACTION_DELETE, FolderToLink,
                               SCAN_EV_CANT_BE_DELETED},
                      SwapCase{"FolderBecomesALinkQuarantine", SCAN_ACTION_QUARANTINE, FolderToLink,
                               SCAN_EV_NOT_QUARANTINED},
                      SwapCase{"FileBecomesALinkDelete", SCAN_ACTION_DELETE, FileToLink,
                               SCAN_EV_CANT_BE_DELETED}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

TEST_F(ObjectActionsTest, AFileThatVanishedBeforeTheActionIsNotReportedDeleted) {
  fs::path scanned = WriteTestVirus("tree/eicar.com");
  m_poster.answers = {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_DELETE}, {SCAN_MSG_ASK_DELETE, SCAN_ACTION_DELETE}};
  m_poster.onAsk = [&](uint32_t msgId) {
    if (msgId == SCAN_MSG_ASK_DELETE) fs::remove(scanned);
  };
  ASSERT_EQ(RunScan(SettingsFor({Path("tree")})), SCAN_OK);
  EXPECT_EQ(m_poster.CodesFor(scanned),
            (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_INFECTED, SCAN_EV_CANT_BE_DELETED}));
  EXPECT_EQ(m_poster.Statistics().back().deleted, 0u);
}

TEST_F(ObjectActionsTest, PlaceOfAFileUnderARootIsTheRootsRealFolderAndTheNamesBelow) {
  WriteFile("real/a/b.txt", "x");
  std::error_code ec;
  fs::create_directory_symlink(Path("real"), Path("alias"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  ScannedFile place = PlaceOfScannedFile(Path("alias"), Path("alias") / "a" / "b.txt");
  EXPECT_EQ(place.base, fs::canonical(Path("real")));
  EXPECT_EQ(place.inside, (std::vector<fs::path>{"a", "b.txt"}));
  ScannedFile root = PlaceOfScannedFile(Path("alias/a/b.txt"), Path("alias/a/b.txt"));
  EXPECT_EQ(root.base, fs::canonical(Path("real/a")));
  EXPECT_EQ(root.inside, (std::vector<fs::path>{"b.txt"}));
}

}  // namespace
