// Another account that can rename things in or above the scanned tree swaps
// names while the scan runs (made deterministic with --before-action, which
// runs while the host answers the first delete question). Whatever it swaps,
// the scan reads, reports and acts on the objects that were there when the
// walk first opened them, or refuses an object as changed, and never touches
// anything outside the tree.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/engines/Signatures.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

uint64_t Inode(const fs::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

std::string ShellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ToolNameSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-swap-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    if (!m_mount.empty()) umount2(m_mount.c_str(), MNT_DETACH);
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

  // A shell command run in the test folder.
  std::string InFolder(const std::string& command) const {
    return "cd " + ShellWord(m_dir.string()) + " && " + command;
  }

  // A swap done by the first of the scan threads that run the command (they
  // may run it at the same time); the others wait until it is done.
  static std::string Once(const std::string& swap) {
    return "if mkdir swapping 2>/dev/null; then ( " + swap +
           " ); touch swapped; else while [ ! -e swapped ]; do sleep 0.01; done; fi";
  }

  ToolRun Scan(std::vector<std::string> args) {
    args.insert(args.begin(), {"scan", "--timeout", "60"});
    return RunTool(args, m_dir.string());
  }

  fs::path m_dir;
  std::string m_mount;
};

const int kFiles = 12;

std::string Numbered(const std::string& prefix, int i) {
  return prefix + (i < 10 ? "0" : "") + std::to_string(i) + ".com";
}

struct RootSwapCase {
  const char* name;
  const char* answer;
  const char* threads;
};

class ToolRootSwap : public ToolNameSwapTest, public ::testing::WithParamInterface<RootSwapCase> {};

// The review's case: the owner of the folder holding the root exchanges the
// root for a link to a folder of files the scan must not touch, once the scan
// has begun. Every file read, reported and acted on is one of the root's own.
TEST_P(ToolRootSwap, TheRootExchangedForALinkChangesNothingThatIsReadOrActedOn) {
  const RootSwapCase& c = GetParam();
  std::set<uint64_t> originals;
  for (int i = 0; i < kFiles; ++i) {
    originals.insert(Inode(Write("owner/root/" + Numbered("e", i), TestVirusString())));
    Write("secret/" + Numbered("e", i), TestVirusString());
  }
  std::vector<uint64_t> secrets;
  for (int i = 0; i < kFiles; ++i) secrets.push_back(Inode(P("secret/" + Numbered("e", i))));
  const std::string swap =
      InFolder(Once("cd owner && mv root root.old && ln -s ../secret root"));
  ToolRun run = Scan({"--threads", c.threads, "--answer", c.answer, "--quarantine-dir", P("q"),
                      "--before-action", swap, P("owner/root")});
  ASSERT_TRUE(fs::is_symlink(P("owner/root"))) << "the swap did not happen\n" << run.out << run.err;

  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // Nothing of the link's target was touched.
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(Inode(P("secret/" + Numbered("e", i))), secrets[size_t(i)]) << Numbered("e", i);
    EXPECT_EQ(ReadWholeFile(P("secret/" + Numbered("e", i))), TestVirusString());
  }
  // Every original was acted on, under the name the walk found it by.
  EXPECT_TRUE(fs::is_empty(P("owner/root.old"))) << run.out << run.err;
  const std::string verb = std::string(c.answer) == "delete" ? ": Removed.\n" : ": moved to '";
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(Contains(run.out, P("owner/root/" + Numbered("e", i)) + verb)) << run.out;
  }
  EXPECT_TRUE(Contains(run.out, "\nScanned objects: " + std::to_string(kFiles) + "\nFound: " +
                                    std::to_string(kFiles) + "\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "\nActions failed: 0\n")) << run.out;
  if (std::string(c.answer) == "quarantine") {
    std::set<uint64_t> moved;
    for (const fs::directory_entry& e : fs::directory_iterator(P("q"))) moved.insert(Inode(e.path()));
    EXPECT_EQ(moved, originals);
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, ToolRootSwap,
                         ::testing::Values(RootSwapCase{"DeleteOneThread", "delete", "1"},
                                           RootSwapCase{"DeleteEightThreads", "delete", "8"},
                                           RootSwapCase{"QuarantineOneThread", "quarantine", "1"},
                                           RootSwapCase{"QuarantineEightThreads", "quarantine", "8"}),
                         [](const ::testing::TestParamInfo<RootSwapCase>& info) {
                           return std::string(info.param.name);
                         });

class ToolInnerSwap : public ToolNameSwapTest, public ::testing::WithParamInterface<const char*> {};

// A folder inside the tree is exchanged for a link to a folder outside it
// while the walk is in it: what is read and reported is the folder's own
// content, and no action reaches the link's target.
TEST_P(ToolInnerSwap, AnInnerFolderExchangedDuringTheWalkIsStillTheOneRead) {
  for (int i = 0; i < kFiles; ++i) {
    Write("tree/sub/" + Numbered("e", i), TestVirusString());
    Write("outside/" + Numbered("e", i), "clean outside content");
  }
  const std::string swap =
      InFolder(Once("mv tree/sub moved && ln -s ../outside tree/sub"));
  ToolRun run = Scan({"--threads", GetParam(), "--answer", "delete", "--before-action", swap, P("tree")});
  ASSERT_TRUE(fs::is_symlink(P("tree/sub"))) << "the swap did not happen\n" << run.out << run.err;

  // Every file found is the folder's own (the outside ones are clean).
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(Contains(run.out, P("tree/sub/" + Numbered("e", i)) + ": EICAR-Test-File FOUND\n")) << run.out;
    EXPECT_EQ(ReadWholeFile(P("outside/" + Numbered("e", i))), "clean outside content");
  }
  EXPECT_FALSE(Contains(run.out, ": OK\n")) << run.out;
  // The folder is no longer where it was found: the actions are refused.
  EXPECT_EQ(CountOf(run.err, ": not deleted: a folder on the way to the file is now a link or not a folder"),
            size_t(kFiles))
      << run.err;
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(fs::exists(P("moved/" + Numbered("e", i))));
  EXPECT_EQ(run.status, 1) << run.out << run.err;  // the detections win over the refused actions
}

INSTANTIATE_TEST_SUITE_P(Threads, ToolInnerSwap, ::testing::Values("1", "8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string("Threads") + info.param;
                         });

// Files the walk has listed but not yet opened are replaced by others of the
// same name: each is refused as changed and counted as an error, or (when it
// was read before the swap) scanned; none is read as the replacement.
TEST_F(ToolNameSwapTest, AFileReplacedAfterItWasListedIsRefusedAsChanged) {
  // On a tmpfs the listing's order is the order of creation or its reverse:
  // either way half of the other files come after the detected one.
  if (geteuid() == 0) {
    fs::create_directories(P("tree"));
    if (mount("tmpfs", P("tree").c_str(), "tmpfs", 0, "size=1m") == 0) m_mount = P("tree");
  }
  const int half = 10;
  for (int i = 0; i < half; ++i) Write("tree/" + Numbered("b", i), "clean");
  Write("tree/a-eicar.com", TestVirusString());
  for (int i = 0; i < half; ++i) Write("tree/" + Numbered("c", i), "clean");
  // Elsewhere the order is the file system's own: the case needs at least one
  // file listed after the detected one.
  std::string last;
  for (const fs::directory_entry& e : fs::directory_iterator(P("tree"))) last = e.path().filename().string();
  if (last == "a-eicar.com") GTEST_SKIP() << "the detected file is listed last here";
  // The replacements are detections: one read as itself would be reported found.
  const std::string swap = "sh " + Write("swap.sh",
                                         "cd \"$(dirname \"$0\")/tree\" || exit 1\n"
                                         "for f in b*.com c*.com; do\n"
                                         "  [ -e \"$f.old\" ] || { mv \"$f\" \"$f.old\" && cp a-eicar.com \"$f\"; }\n"
                                         "done\n");
  ToolRun run = Scan({"--threads", "1", "--answer", "delete", "--before-action", swap, P("tree")});

  int changed = 0;
  for (const char* prefix : {"b", "c"}) {
    for (int i = 0; i < half; ++i) {
      const std::string name = P("tree/" + Numbered(prefix, i));
      changed += Contains(run.err, name + ": changed while it was scanned ERROR\n") ? 1 : 0;
      EXPECT_FALSE(Contains(run.out, name + ": EICAR-Test-File FOUND")) << run.out;
    }
  }
  EXPECT_GT(changed, 0) << "no file was listed before the swap\n" << run.out << run.err;
  // The others were read before the swap, as the clean files they were.
  EXPECT_TRUE(Contains(run.out, "\nScanned objects: " + std::to_string(2 * half + 1 - changed) +
                                    "\nFound: 1\nErrors: " + std::to_string(changed) + "\n"))
      << run.out;
  EXPECT_EQ(run.status, 1) << run.out << run.err;  // the detection wins over the errors
}

}  // namespace
