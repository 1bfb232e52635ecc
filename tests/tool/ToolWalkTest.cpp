// The walk's options through the real tool, on a tree made for each run:
// what an expression leaves out is not scanned and only named (one uncounted
// "excluded" event each, for the tool's "PATH: Excluded" line), a file over
// a size limit gives its "not processed" event, a file list adds its paths,
// and system folders and other file systems are kept out as asked.
#include <stdint.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "protocol/ScanMessages.h"
#include "tests/tool/ToolEvents.h"

namespace fs = std::filesystem;

namespace {

using Codes = std::vector<uint32_t>;

const Codes kClean = {SCAN_EV_START_SCAN_OBJECT, SCAN_EV_OK};
const Codes kInfected = {SCAN_EV_START_SCAN_OBJECT, SCAN_EV_INFECTED};
const Codes kTooLarge = {SCAN_EV_NOT_PROCESSED};
const Codes kCut = {SCAN_EV_START_SCAN_OBJECT, SCAN_EV_NOT_PROCESSED};

const char kForward[] = "RG_OM_STARTSCANOBJECT,RG_OM_OK,RG_OM_INFECTED,RG_OM_NOTPROCESSED,RG_OM_PROCESSING_ERROR";

class ToolWalkTest : public ToolTestFolder {
 protected:
  void SetUp() override {
    ToolTestFolder::SetUp();
    Write("tree/keep.txt", "keep");
    Write("tree/notes.log", "log");
    Write("tree/cache/inner.txt", "inner");
    Write("tree/cachet/outer.txt", "outer");
    Write("tree/big.bin", std::string(5000, 'x'));
    WriteTestFile("tree/eicar.com");
  }

  // The tool's run with `args`, forwarding the object events; the events by
  // path. A run that should not fail is checked here; `run` takes it otherwise.
  std::map<std::string, Codes> Scan(std::vector<std::string> args, ToolRun* run = nullptr) {
    std::vector<std::string> all = {"scan", "--timeout", "60", "--host-log", P("host.jsonl"),
                                    "--forward", kForward};
    all.insert(all.end(), args.begin(), args.end());
    ToolRun result = Run(all);
    if (run != nullptr) {
      *run = result;
    } else {
      EXPECT_NE(result.status, 2) << result.err;
    }
    // The entries an expression left out are named apart; every other
    // event goes by path.
    m_events.clear();
    m_excluded.clear();
    for (const ToolEvent& e : ForwardedEvents(P("host.jsonl"))) {
      if (e.code == SCAN_EV_NOT_PROCESSED && e.value == SCAN_DETAIL_EXCLUDED) {
        EXPECT_EQ(m_excluded.count(e.path), 0u) << e.path << " named twice";
        m_excluded[e.path] = e.detail;
      } else {
        m_events.push_back(e);
      }
    }
    return CodesByPath(m_events);
  }

  const ToolEvent* EventFor(const std::string& path, uint32_t code) const {
    for (const ToolEvent& e : m_events) {
      if (e.code == code && fs::u8path(e.path).lexically_normal() == fs::u8path(path)) return &e;
    }
    return nullptr;
  }

  std::vector<ToolEvent> m_events;
  std::map<std::string, std::string> m_excluded;  // path -> reason
};

const char kByExclude[] = "left out by an exclude expression";
const char kNotIncluded[] = "left out: no include expression finds it";
const char kByExcludeFolder[] = "left out by an exclude-folder expression";

struct FilterCase {
  const char* name;
  std::vector<std::string> args;
  // Relative path under tree/ -> its codes; a path not listed has no event
  // at all, or only its "excluded" one.
  std::map<std::string, Codes> expected;
  // Relative path under tree/ -> why an expression left it out.
  std::map<std::string, std::string> excluded = {};
};

class ToolFilterTest : public ToolWalkTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ToolFilterTest, EachFileGetsTheEventsTheOptionsLeave) {
  const FilterCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back(P("tree"));
  std::map<std::string, Codes> got = Scan(args);
  std::map<std::string, Codes> expected;
  for (const auto& entry : c.expected) expected[P("tree/" + entry.first)] = entry.second;
  EXPECT_EQ(got, expected);
  std::map<std::string, std::string> excluded;
  for (const auto& entry : c.excluded) excluded[P("tree/" + entry.first)] = entry.second;
  EXPECT_EQ(m_excluded, excluded);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ToolFilterTest,
    ::testing::Values(
        FilterCase{"NoFilters",
                   {},
                   {{"keep.txt", kClean}, {"notes.log", kClean}, {"cache/inner.txt", kClean},
                    {"cachet/outer.txt", kClean}, {"big.bin", kClean}, {"eicar.com", kInfected}}},
        FilterCase{"ExcludeFiles",
                   {"--exclude", "[.]log$", "--exclude=big"},
                   {{"keep.txt", kClean}, {"cache/inner.txt", kClean}, {"cachet/outer.txt", kClean},
                    {"eicar.com", kInfected}},
                   {{"notes.log", kByExclude}, {"big.bin", kByExclude}}},
        FilterCase{"ExcludeFolder",
                   {"--exclude-dir", "cache$"},
                   {{"keep.txt", kClean}, {"notes.log", kClean}, {"cachet/outer.txt", kClean},
                    {"big.bin", kClean}, {"eicar.com", kInfected}},
                   {{"cache", kByExcludeFolder}}},
        FilterCase{"IncludeOnly",
                   {"--include", "[.]txt$", "--include", "[.]com$"},
                   {{"keep.txt", kClean}, {"cache/inner.txt", kClean}, {"cachet/outer.txt", kClean},
                    {"eicar.com", kInfected}},
                   {{"notes.log", kNotIncluded}, {"big.bin", kNotIncluded}}},
        FilterCase{"ExcludeWinsOverInclude",
                   {"--include", "[.]txt$", "--exclude", "keep"},
                   {{"cache/inner.txt", kClean}, {"cachet/outer.txt", kClean}},
                   {{"keep.txt", kByExclude}, {"notes.log", kNotIncluded}, {"big.bin", kNotIncluded},
                    {"eicar.com", kNotIncluded}}},
        FilterCase{"MaxFileSize",
                   {"--max-filesize", "1K"},
                   {{"keep.txt", kClean}, {"notes.log", kClean}, {"cache/inner.txt", kClean},
                    {"cachet/outer.txt", kClean}, {"big.bin", kTooLarge}, {"eicar.com", kInfected}}},
        FilterCase{"MaxFileSizeExactlyTheFileIsScanned",
                   {"--max-filesize=5000"},
                   {{"keep.txt", kClean}, {"notes.log", kClean}, {"cache/inner.txt", kClean},
                    {"cachet/outer.txt", kClean}, {"big.bin", kClean}, {"eicar.com", kInfected}}},
        FilterCase{"MaxScanSize",
                   {"--max-scansize", "100"},
                   {{"keep.txt", kClean}, {"notes.log", kClean}, {"cache/inner.txt", kClean},
                    {"cachet/outer.txt", kClean}, {"big.bin", kCut}, {"eicar.com", kInfected}}},
        FilterCase{"NoRecurse",
                   {"--no-recurse"},
                   {{"keep.txt", kClean}, {"notes.log", kClean}, {"big.bin", kClean}, {"eicar.com", kInfected}}},
        FilterCase{"RecursiveAfterNoRecurse",
                   {"--no-recurse", "-r", "--exclude", "[.]log$|big|eicar|keep"},
                   {{"cache/inner.txt", kClean}, {"cachet/outer.txt", kClean}},
                   {{"notes.log", kByExclude}, {"big.bin", kByExclude}, {"eicar.com", kByExclude},
                    {"keep.txt", kByExclude}}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST_F(ToolWalkTest, SizeLimitEventsSayWhy) {
  Scan({"--max-filesize", "4K", P("tree/big.bin")});
  const ToolEvent* large = EventFor(P("tree/big.bin"), SCAN_EV_NOT_PROCESSED);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->kind, uint32_t(SCAN_OBJECT_FILE));
  EXPECT_EQ(large->detail, "larger than the file size limit (4096 bytes)");

  Scan({"--max-scansize", "100", P("tree/big.bin")});
  const ToolEvent* cut = EventFor(P("tree/big.bin"), SCAN_EV_NOT_PROCESSED);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->detail, "scanned only the first 100 bytes (the scan size limit)");
}

// An expression on which a backtracking matcher takes time doubling with
// each folder level (minutes here, past the run's time-out) is searched in
// time linear in the path: the folder is left out and the rest scanned (a
// separator is any character but a digit or letter: "/" here, "\" on Windows).
TEST_F(ToolWalkTest, AnExpressionThatBacktrackersTakeExponentialTimeOnEndsAtDepth24) {
  std::string deep = "deep";
  for (int level = 0; level < 24; ++level) deep += "/d" + std::to_string(level);
  Write(deep + "/.git/HEAD", "ref");
  Write(deep + "/keep.txt", "keep");
  ToolRun run;
  std::map<std::string, Codes> got = Scan({"--exclude-dir", "(.*[^0-9a-z])*[.]git$", P("deep")}, &run);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(got, (std::map<std::string, Codes>{{P(deep + "/keep.txt"), kClean}}));
  EXPECT_EQ(m_excluded, (std::map<std::string, std::string>{{P(deep + "/.git"), kByExcludeFolder}}));
}

TEST_F(ToolWalkTest, ANamedFileIsFilteredToo) {
  std::map<std::string, Codes> got = Scan({"--exclude", "[.]log$", P("tree/notes.log"), P("tree/keep.txt")});
  EXPECT_EQ(got, (std::map<std::string, Codes>{{P("tree/keep.txt"), kClean}}));
  EXPECT_EQ(m_excluded, (std::map<std::string, std::string>{{P("tree/notes.log"), kByExclude}}));
}

TEST_F(ToolWalkTest, AFileListAddsItsPathsAndAMissingOneIsAnErrorOfTheScan) {
  Write("list.txt", P("tree/keep.txt") + "\n" + P("tree/gone.txt") + "\r\n" + P("tree/cache"));
  ToolRun run;
  std::map<std::string, Codes> got = Scan({"-f", P("list.txt"), P("tree/eicar.com")}, &run);
  EXPECT_EQ(got, (std::map<std::string, Codes>{{P("tree/keep.txt"), kClean},
                                              {P("tree/gone.txt"), {SCAN_EV_PROCESSING_ERROR}},
                                              {P("tree/cache/inner.txt"), kClean},
                                              {P("tree/eicar.com"), kInfected}}));
  const ToolEvent* missing = EventFor(P("tree/gone.txt"), SCAN_EV_PROCESSING_ERROR);
  ASSERT_NE(missing, nullptr);
  EXPECT_NE(missing->detail.find("cannot examine"), std::string::npos) << missing->detail;
  // The missing path is an error line of the scan, and the scan went on; the
  // detection wins in the exit status.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find(P("tree/gone.txt") + ": cannot examine: "), std::string::npos) << run.err;
  EXPECT_NE(run.out.find(P("tree/eicar.com") + ": EICAR-Test-File FOUND"), std::string::npos) << run.out;

  // Only the list: no PATH on the command line is needed.
  got = Scan({"--file-list=" + P("list.txt"), "--exclude", "gone"});
  EXPECT_EQ(got, (std::map<std::string, Codes>{{P("tree/keep.txt"), kClean},
                                              {P("tree/cache/inner.txt"), kClean}}));
}

#ifndef _WIN32
TEST_F(ToolWalkTest, SystemFoldersAreSkippedUnlessNamed) {
  // The walk of "/" is kept to its first level: every folder but the three
  // system ones is excluded (by name: the filters have no look-ahead), and
  // so are the files there.
  std::string others;
  std::error_code ec;
  for (fs::directory_iterator it("/", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "proc" || name == "sys" || name == "dev") continue;
    std::string quoted;
    for (char c : name) {
      const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      quoted += plain ? std::string(1, c) : "\\" + std::string(1, c);
    }
    others += (others.empty() ? "" : "|") + quoted;
  }
  std::map<std::string, Codes> got = Scan({"--exclude-dir", "^/(" + others + ")$", "--exclude-dir", "^/.+/",
                                           "--exclude", "^/[^/]+$", "/"});
  std::map<std::string, Codes> expected;
  for (const char* system : {"/proc", "/sys", "/dev"}) {
    if (fs::is_directory(system)) expected[system] = {SCAN_EV_NOT_PROCESSED};
  }
  EXPECT_EQ(got, expected);
  // Every other first-level folder and file of / is named as left out.
  EXPECT_FALSE(m_excluded.empty());
  for (const auto& excluded : m_excluded) {
    EXPECT_EQ(fs::path(excluded.first).parent_path(), fs::path("/")) << excluded.first;
    EXPECT_TRUE(excluded.second == kByExclude || excluded.second == kByExcludeFolder) << excluded.second;
  }
  const ToolEvent* proc = EventFor("/proc", SCAN_EV_NOT_PROCESSED);
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(proc->kind, uint32_t(SCAN_OBJECT_FOLDER));
  EXPECT_EQ(proc->detail, "system folder, scanned only when named");

  // Named, /proc/self is walked: its status file is met, and (a file of the
  // system's live state without a size) reported and not read.
  got = Scan({"--no-recurse", "--include", "/status$", "/proc/self"});
  EXPECT_EQ(got, (std::map<std::string, Codes>{{"/proc/self/status", {SCAN_EV_START_SCAN_OBJECT, SCAN_EV_NOT_PROCESSED}}}))
      << "named system folder";
}

TEST_F(ToolWalkTest, CrossFsNoStaysOnTheRootsFileSystem) {
  // /dev/shm is a file system of its own on Linux (tmpfs on devtmpfs).
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
  struct stat a, b;
  if (stat("/dev", &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  // Only the first level of /dev, no devices: folders remain.
  const std::vector<std::string> keep = {"--exclude-dir", "^/dev/.+/", "--exclude", ".", "/dev"};
  std::vector<std::string> no = {"--cross-fs=no"};
  no.insert(no.end(), keep.begin(), keep.end());
  Scan(no);
  const ToolEvent* skipped = EventFor("/dev/shm", SCAN_EV_NOT_PROCESSED);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->detail, "on another file system");
  EXPECT_EQ(skipped->kind, uint32_t(SCAN_OBJECT_FOLDER));

  std::vector<std::string> yes = {"--cross-fs", "yes"};
  yes.insert(yes.end(), keep.begin(), keep.end());
  Scan(yes);
  EXPECT_EQ(EventFor("/dev/shm", SCAN_EV_NOT_PROCESSED), nullptr);
}
#endif

}  // namespace
