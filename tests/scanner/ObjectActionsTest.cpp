// The scan task's delete and quarantine act on the file it read and on
// nothing else: what is put in its place between the read and the answer is
// refused, and only a file gone from its place is reported deleted or
// quarantined.
#if !defined(_WIN32)
#include <stdlib.h>
#include <sys/stat.h>
#endif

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

#if !defined(_WIN32)
// A quarantine folder on another file system than the scanned file, or an
// empty path where this machine has none (/dev/shm as tmpfs).
class OtherFileSystemFolder {
 public:
  explicit OtherFileSystemFolder(const fs::path& near) {
    char pattern[] = "/dev/shm/qv-quarantine-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    std::error_code ec;
    const fs::path made = pattern;
    struct stat a, b;
    if (stat(made.c_str(), &a) == 0 && stat(near.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
      m_path = made;
    } else {
      fs::remove_all(made, ec);
    }
  }
  ~OtherFileSystemFolder() {
    std::error_code ec;
    if (!m_path.empty()) fs::remove_all(m_path, ec);
  }
  const fs::path& Path() const { return m_path; }

 private:
  fs::path m_path;
};

std::function<void(const char*)> g_onStep;
void OnQuarantineStep(const char* step) {
  if (g_onStep) g_onStep(step);
}

// A quarantine to another file system copies the file and removes it, from a
// descriptor compared with the file read: the file moves whole; a file put in
// its place after the first check is refused and nothing of it is copied,
// even where the file read would be back in its place before the removal.
TEST_F(ObjectActionsTest, AQuarantineToAnotherFileSystemCopiesOnlyTheFileRead) {
  OtherFileSystemFolder other(m_root);
  if (other.Path().empty()) GTEST_SKIP() << "no other file system at /dev/shm here";
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "replaced after the first check" : "left alone");
    const fs::path scanned = WriteTestVirus(swap ? "swap/eicar.com" : "plain/eicar.com");
    const std::string decoy = "another file, not to be quarantined\n";
    WriteFile(swap ? "swap-decoy" : "plain-decoy", decoy);
    const fs::path quarantine = other.Path() / (swap ? "q-swap" : "q-plain");
    m_poster.answers = {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_QUARANTINE},
                        {SCAN_MSG_ASK_DELETE, SCAN_ACTION_QUARANTINE}};
    const fs::path aside = Path("aside.com");
    std::vector<std::string> steps;
    g_onStep = [&](const char* step) {
      steps.push_back(step);
      if (!swap) return;
      std::error_code ec;
      if (std::string(step) == "checked") {
        fs::rename(scanned, aside, ec);
        fs::copy_file(Path(swap ? "swap-decoy" : "plain-decoy"), scanned, ec);
      } else if (std::string(step) == "copied") {
        fs::rename(aside, scanned, ec);
      }
    };
    g_quarantineStepHook = OnQuarantineStep;
    ScanSettings settings = SettingsFor({scanned.parent_path()});
    settings.quarantineDir = quarantine.u8string();
    const uint32_t result = RunScan(settings);
    g_quarantineStepHook = nullptr;
    g_onStep = nullptr;
    ASSERT_EQ(result, SCAN_OK);
    std::error_code ec;
    if (!swap) {
      EXPECT_EQ(steps, (std::vector<std::string>{"checked", "copied"}));
      EXPECT_EQ(m_poster.CodesFor(scanned),
                (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_INFECTED, SCAN_EV_QUARANTINED}));
      EXPECT_FALSE(fs::exists(scanned, ec));
      EXPECT_EQ(Read(quarantine / "eicar.com"), TestVirusString());
      EXPECT_EQ(m_poster.Statistics().back().quarantined, 1u);
    } else {
      EXPECT_EQ(m_poster.CodesFor(scanned),
                (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_INFECTED, SCAN_EV_NOT_QUARANTINED}));
      // Refused at the copy's own descriptor: nothing was copied, the
      // replacement is left in the place and the file read is whole beside it.
      EXPECT_EQ(steps, (std::vector<std::string>{"checked"}));
      EXPECT_TRUE(!fs::exists(quarantine, ec) || fs::is_empty(quarantine, ec));
      EXPECT_EQ(Read(scanned), decoy);
      EXPECT_EQ(Read(aside), TestVirusString());
      EXPECT_EQ(m_poster.Statistics().back().quarantined, 0u);
    }
  }
}
#endif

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
