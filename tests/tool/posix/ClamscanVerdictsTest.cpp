// qvondem-host against clamscan on a corpus of real files of this machine
// (copied) and made ones, with a signature of every format: under each option
// set, at one and at four scan threads, run after run, both tools find the
// same files under the same names and end with the same status.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

const int kRepetitions = 5;

// What one run found: each file's detection names, and its exit status.
struct Verdict {
  std::map<std::string, std::set<std::string>> found;
  int status = -1;

  std::set<std::string> Files() const {
    std::set<std::string> files;
    for (const auto& file : found) files.insert(file.first);
    return files;
  }
};

Verdict FromOutput(const std::string& out, int status) {
  Verdict verdict;
  verdict.status = status;
  std::istringstream lines(out);
  std::string line;
  const std::string suffix = " FOUND";
  while (std::getline(lines, line)) {
    if (line.size() <= suffix.size() ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    line.erase(line.size() - suffix.size());
    const size_t colon = line.rfind(": ");
    if (colon == std::string::npos) continue;
    verdict.found[line.substr(0, colon)].insert(line.substr(colon + 2));
  }
  return verdict;
}

std::string Shown(const Verdict& verdict) {
  std::string text = "status " + std::to_string(verdict.status) + "\n";
  for (const auto& file : verdict.found) {
    text += file.first + ":";
    for (const std::string& name : file.second) text += " " + name;
    text += "\n";
  }
  return text;
}

std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class ClamscanVerdictsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed (Debian package clamav)";
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-verdicts-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir);
    m_corpus = m_dir / "corpus";
    m_a = m_dir / "db-a";
    m_b = m_dir / "db-b";
    const std::string command = "python3 " + Quote(QV_VERDICT_CORPUS_SCRIPT) + " " + Quote(m_corpus.string()) +
                                " " + Quote(m_a.string()) + " " + Quote(m_b.string()) + " 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << command;
  }
  void TearDown() override {
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
  }

  std::vector<std::string> Databases(bool a, bool b) const {
    std::vector<std::string> args;
    if (a) args.insert(args.end(), {"-d", m_a.string()});
    if (b) args.insert(args.end(), {"-d", m_b.string()});
    return args;
  }

  Verdict Ours(const std::vector<std::string>& options, int threads, bool a = true, bool b = true) {
    std::vector<std::string> args = {"scan", "--threads", std::to_string(threads)};
    for (const std::string& d : Databases(a, b)) args.push_back(d);
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(m_corpus.string());
    const ToolRun run = RunTool(args, m_dir.string());
    return FromOutput(run.out, run.status);
  }

  Verdict Clamscan(const std::vector<std::string>& options, bool a = true, bool b = true) {
    std::string command = "/usr/bin/clamscan --no-summary -r";
    for (const std::string& d : Databases(a, b)) command += " " + Quote(d);
    for (const std::string& option : options) command += " " + Quote(option);
    const fs::path out = m_dir / "clamscan.out";
    command += " " + Quote(m_corpus.string()) + " > " + Quote(out.string()) + " 2> /dev/null";
    const int raw = system(command.c_str());
    return FromOutput(ReadWholeFile(out.string()), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
  }

  std::string Made(const char* name) const { return (m_corpus / "made" / name).string(); }

  fs::path m_dir, m_corpus, m_a, m_b;
};

TEST_F(ClamscanVerdictsTest, EveryOptionSetFindsWhatClamscanFindsRunAfterRun) {
  const std::vector<std::vector<std::string>> optionSets = {
      {},
      {"--allmatch"},
      {"--detect-pua=no"},
      {"--alert-exceeds-max=yes"},
      {"--alert-broken=yes"},
      {"--scan-archive=no"},
      {"--max-recursion=3"},
      {"--max-files=2"},
      {"--exclude-pua=Doc"},
  };
  std::map<std::string, Verdict> firstOfSet;
  std::map<std::string, std::set<std::string>> unstableOfSet;
  for (const std::vector<std::string>& options : optionSets) {
    const std::string set = options.empty() ? "defaults" : options[0];
    SCOPED_TRACE(set);
    std::vector<Verdict> theirs;
    for (int i = 0; i < kRepetitions; ++i) theirs.push_back(Clamscan(options));
    // Where clamscan itself names a file differently from run to run (a
    // heuristic alert and a PUA signature racing), ours must give one of its
    // names; every other name is clamscan's exactly.
    std::map<std::string, std::set<std::string>> theirNames;
    for (const Verdict& v : theirs) {
      for (const auto& file : v.found) theirNames[file.first].insert(file.second.begin(), file.second.end());
    }
    std::set<std::string> unstable;
    // With the broken-file alert, libclamav races it against the PUA
    // signature in the malformed executables: either name may come, in
    // clamscan as here, whatever clamscan's five runs happened to show.
    if (set == "--alert-broken=yes") {
      for (const auto& file : theirs[0].found) {
        if (file.first.find("/broken-") == std::string::npos) continue;
        unstable.insert(file.first);
        theirNames[file.first].insert({"PUA.Doc.Tool.QvDiff.UNOFFICIAL", "Heuristics.Broken.Executable"});
      }
    }
    for (const Verdict& v : theirs) {
      EXPECT_EQ(v.Files(), theirs[0].Files()) << "clamscan's own files changed:\n" << Shown(v);
      EXPECT_EQ(v.status, theirs[0].status);
      for (const auto& file : v.found) {
        const auto first = theirs[0].found.find(file.first);
        if (first == theirs[0].found.end() || first->second != file.second) unstable.insert(file.first);
      }
    }
    Verdict ourFirst;
    bool haveFirst = false;
    for (int threads : {1, 4}) {
      for (int i = 0; i < kRepetitions; ++i) {
        const Verdict ours = Ours(options, threads);
        SCOPED_TRACE("threads " + std::to_string(threads) + ", run " + std::to_string(i + 1));
        EXPECT_EQ(ours.status, theirs[0].status) << Shown(ours);
        EXPECT_EQ(ours.Files(), theirs[0].Files()) << "ours:\n" << Shown(ours) << "clamscan:\n" << Shown(theirs[0]);
        if (ours.Files() != theirs[0].Files()) continue;
        for (const auto& file : ours.found) {
          if (unstable.count(file.first) != 0) {
            for (const std::string& name : file.second) {
              EXPECT_EQ(theirNames[file.first].count(name), 1u) << file.first << ": " << name;
            }
          } else {
            const auto expected = theirs[0].found.find(file.first);
            if (expected != theirs[0].found.end()) {
              EXPECT_EQ(file.second, expected->second) << file.first;
            }
          }
        }
        // Ours is the same every time, whatever the thread count (but for the
        // names clamscan itself does not keep from run to run).
        if (!haveFirst) {
          ourFirst = ours;
          haveFirst = true;
        } else {
          EXPECT_EQ(ours.status, ourFirst.status);
          EXPECT_EQ(ours.Files(), ourFirst.Files());
          for (const auto& file : ours.found) {
            if (unstable.count(file.first) != 0) continue;
            const auto first = ourFirst.found.find(file.first);
            if (first != ourFirst.found.end()) {
              EXPECT_EQ(file.second, first->second) << file.first;
            }
          }
        }
      }
    }
    firstOfSet[set] = ourFirst;
    unstableOfSet[set] = unstable;
  }

  // The corpus exercises what it is made for: each signature format finds
  // its files, the PUA signature is found in the malformed executables and
  // the real changelogs, and the options change what is found.
  const Verdict& defaults = firstOfSet["defaults"];
  const std::set<std::string> names = [&] {
    std::set<std::string> all;
    for (const auto& file : firstOfSet["--allmatch"].found) all.insert(file.second.begin(), file.second.end());
    return all;
  }();
  for (const char* name : {"QV.Diff.RealElfHash.UNOFFICIAL", "QV.Diff.RealDocSha256.UNOFFICIAL",
                           "QV.Diff.Body.UNOFFICIAL", "QV.Diff.ElfMagic.UNOFFICIAL",
                           "QV.Diff.Section.UNOFFICIAL", "PUA.Doc.Tool.QvDiff.UNOFFICIAL",
                           "QV.Diff.Logical.UNOFFICIAL", "YARA.QvDiffYara.UNOFFICIAL"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  EXPECT_EQ(defaults.status, 1);
  for (const char* broken : {"broken-lfanew.exe", "broken-sections.exe", "broken-raw.exe", "broken-optional.exe"}) {
    EXPECT_EQ(defaults.found.count(Made(broken)), 1u) << broken;
  }
  EXPECT_EQ(defaults.found.count(Made("empty-member.zip")), 0u);
  EXPECT_EQ(defaults.found.count(Made("logical-one.txt")), 0u);
  EXPECT_EQ(defaults.found.count(Made("deep-pua.zip")), 0u);  // past the recursion limit
  EXPECT_EQ(firstOfSet["--alert-exceeds-max=yes"].found.count(Made("deep-pua.zip")), 1u);
  EXPECT_EQ(defaults.found.count(Made("deep-body.zip")), 1u);
  EXPECT_EQ(firstOfSet["--max-recursion=3"].found.count(Made("deep-body.zip")), 0u);
  EXPECT_EQ(firstOfSet["--max-files=2"].found.count(Made("many.zip")), 0u);
  EXPECT_EQ(firstOfSet["--scan-archive=no"].found.count(Made("pe-in-zip.zip")), 0u);
  // Only where a broken-file alert races the PUA signature does clamscan
  // itself change names between runs; with clamscan's defaults it never does.
  for (const auto& set : unstableOfSet) {
    if (set.first == "--alert-broken=yes") continue;
    EXPECT_TRUE(set.second.empty()) << set.first << ": " << *set.second.begin();
  }
  EXPECT_EQ(firstOfSet["--alert-broken=yes"].Files(), defaults.Files());
}

// Two databases at once find the detections of both, as clamscan does.
TEST_F(ClamscanVerdictsTest, TwoDatabasesAtOnceFindTheDetectionsOfBoth) {
  const Verdict onlyA = Ours({}, 1, true, false);
  const Verdict onlyB = Ours({}, 1, false, true);
  const Verdict both = Ours({}, 4, true, true);
  EXPECT_EQ(Shown(onlyA), Shown(Clamscan({}, true, false)));
  EXPECT_EQ(Shown(onlyB), Shown(Clamscan({}, false, true)));
  EXPECT_EQ(Shown(both), Shown(Clamscan({}, true, true)));
  std::set<std::string> union_ = onlyA.Files();
  for (const std::string& file : onlyB.Files()) union_.insert(file);
  EXPECT_EQ(both.Files(), union_);
  EXPECT_FALSE(onlyA.Files().empty());
  EXPECT_FALSE(onlyB.Files().empty());
  EXPECT_EQ(both.found.count(Made("yara.txt")), 1u);     // database B's
  EXPECT_EQ(both.found.count(Made("section.exe")), 1u);  // database A's
}

// --max-dir-recursion as clamscan's: N folder levels, the PATH's own the
// first; 0 lists nothing.
TEST_F(ClamscanVerdictsTest, FolderLevelsAreLimitedAsClamscanLimitsThem) {
  fs::path folder = m_dir / "levels";
  for (int level = 0; level < 4; ++level) {
    fs::create_directories(folder);
    fs::copy_file(m_corpus / "made" / "body.txt", folder / "body.txt");
    folder /= "deeper";
  }
  for (const char* levels : {"0", "1", "2", "3", "9"}) {
    SCOPED_TRACE(levels);
    const std::string option = std::string("--max-dir-recursion=") + levels;
    std::vector<std::string> args = {"scan", "-d", m_a.string(), option, (m_dir / "levels").string()};
    const ToolRun run = RunTool(args, m_dir.string());
    const Verdict ours = FromOutput(run.out, run.status);
    std::string command = "/usr/bin/clamscan --no-summary -r -d " + Quote(m_a.string()) + " " + option + " " +
                          Quote((m_dir / "levels").string()) + " > " + Quote((m_dir / "levels.out").string()) +
                          " 2> /dev/null";
    const int raw = system(command.c_str());
    const Verdict theirs = FromOutput(ReadWholeFile((m_dir / "levels.out").string()), WEXITSTATUS(raw));
    EXPECT_EQ(Shown(ours), Shown(theirs));
    EXPECT_EQ(ours.found.size(), std::min<size_t>(std::stoul(levels), 4));
  }
}

// --version names the engine and the databases it would load, with their
// signature count, without scanning.
TEST_F(ClamscanVerdictsTest, VersionCountsTheSignaturesOfEveryDatabase) {
  const ToolRun run = RunTool({"scan", "-d", m_a.string(), "-d", m_b.string(), "--version"}, m_dir.string());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nengine: libclamav "), std::string::npos) << run.out;
  // A: 1 + 1 + 2 + 1, B: 1 + 1 + 1.
  EXPECT_NE(run.out.find("\ndatabase: 8 signatures\n"), std::string::npos) << run.out;
}

// A signed database's header gives its signature count, version and build
// time to --version (read without loading it).
TEST_F(ClamscanVerdictsTest, VersionGivesASignedDatabasesVersionAndBuildTime) {
  const fs::path folder = m_dir / "signed";
  fs::create_directories(folder);
  std::string head = "ClamAV-VDB:01 Jan 2025 08-30 +0000:27000:1234:90:0123456789abcdef0123456789abcdef:s:qv:1735720200";
  head.resize(512, ' ');
  std::ofstream(folder / "daily.cvd", std::ios::binary) << head;
  const ToolRun run = RunTool({"scan", "-d", folder.string(), "-d", m_b.string(), "--version"}, m_dir.string());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\ndatabase: 1237 signatures, version 27000, built 2025-01-01 08:30 UTC\n"),
            std::string::npos)
      << run.out;
}

// The JSON and SARIF results name the engine and its signature count; a
// database without a version gives null for it.
TEST_F(ClamscanVerdictsTest, TheResultsFilesNameTheEngineAndItsSignatures) {
  const fs::path json = m_dir / "results.json", sarif = m_dir / "results.sarif";
  const ToolRun run = RunTool({"scan", "-d", m_a.string(), "-d", m_b.string(), "--json", json.string(), "--sarif",
                               sarif.string(), (m_corpus / "made").string()},
                              m_dir.string());
  EXPECT_EQ(run.status, 1) << run.err;
  const nlohmann::json results = nlohmann::json::parse(ReadWholeFile(json.string()));
  EXPECT_EQ(results["engine"]["name"], "libclamav");
  EXPECT_EQ(results["engine"]["signatures"], 8);
  EXPECT_TRUE(results["engine"]["databaseVersion"].is_null());
  EXPECT_TRUE(results["engine"]["databaseBuilt"].is_null());
  const nlohmann::json log = nlohmann::json::parse(ReadWholeFile(sarif.string()));
  const nlohmann::json& engine = log["runs"][0]["tool"]["extensions"][0];
  EXPECT_EQ(engine["name"], "libclamav");
  EXPECT_EQ(engine["version"], results["engine"]["version"]);
  EXPECT_EQ(engine["properties"]["signatures"], 8);
}

// The engine loaded before the scan is the scan's and goes with it: a run
// leaves nothing in the temporary folder (libclamav's folder included).
TEST_F(ClamscanVerdictsTest, ARunLeavesNothingInTheTemporaryFolder) {
  const fs::path temporary = m_dir / "tmp";
  fs::create_directories(temporary);
  const char* before = getenv("TMPDIR");
  const std::string kept = before != nullptr ? before : "";
  setenv("TMPDIR", temporary.c_str(), 1);
  const ToolRun run = RunTool({"scan", "-d", m_a.string(), "-d", m_b.string(), (m_corpus / "real").string()},
                              m_dir.string());
  // Loaded, and no scan to take it: the component cannot be loaded.
  const ToolRun failed = RunTool({"scan", "-d", m_a.string(), "--component", (m_dir / "no-such.so").string(),
                                  (m_corpus / "real").string()},
                                 m_dir.string());
  EXPECT_EQ(failed.status, 2) << failed.err;
  if (before != nullptr) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(fs::is_empty(temporary)) << fs::directory_iterator(temporary)->path();
}

// A size limit of 0 is no limit at all, libclamav's own included, as it is
// for clamscan; not given, libclamav's own (100 MB a file, 400 MB read)
// stands for both. The file: 101 MiB, sparse, the body signature at its end.
TEST_F(ClamscanVerdictsTest, ASizeLimitOfZeroIsNoLimitAsForClamscan) {
  const fs::path big = m_dir / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp((101 << 20) - 1);
    out << '\0' << "QV-DIFF-BODY-MARKER";
  }
  const struct {
    std::vector<std::string> options;
    bool found;
  } cases[] = {
      {{}, false},
      {{"--max-filesize=0"}, true},
      {{"--max-filesize=0", "--max-scansize=0"}, true},
      {{"--max-scansize=0"}, false},
      {{"--max-filesize=50M"}, false},
      {{"--max-filesize=200M"}, true},
      // With the limit alert, a file over the limit is found as over it,
      // whichever of the two limits said so.
      {{"--alert-exceeds-max=yes"}, true},
      {{"--max-filesize=50M", "--alert-exceeds-max=yes"}, true},
      {{"--max-scansize=1M", "--alert-exceeds-max=yes"}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& option : c.options) shown += option + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = {"scan", "-d", m_a.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(big.string());
    const ToolRun run = RunTool(args, m_dir.string());
    const Verdict ours = FromOutput(run.out, run.status);
    std::string command = "/usr/bin/clamscan --no-summary -d " + Quote(m_a.string());
    for (const std::string& option : c.options) command += " " + Quote(option);
    const fs::path out = m_dir / "clamscan.out";
    command += " " + Quote(big.string()) + " > " + Quote(out.string()) + " 2> /dev/null";
    const int raw = system(command.c_str());
    const Verdict theirs = FromOutput(ReadWholeFile(out.string()), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
    EXPECT_EQ(Shown(ours), Shown(theirs)) << run.out << run.err;
    EXPECT_EQ(ours.found.size(), c.found ? 1u : 0u) << Shown(ours);
    EXPECT_EQ(ours.status, c.found ? 1 : 0);
  }
}

}  // namespace
