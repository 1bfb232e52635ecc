// qvondem-host's options as a user meets them: help and version, and every
// option check that refuses a command line before anything is scanned.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/engines/Signatures.h"
#include "tests/tool/ToolProcess.h"
#include "tools/qvondem-host/CommandLine.h"

namespace fs = std::filesystem;

namespace {

class ToolOptionsTest : public ::testing::Test {
 protected:
  // Two random numbers in the name keep test processes running at the same time out of each
  // other's folders.
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-options-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a file still held open cannot fail a test
    // that has passed.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // Expected messages are built from this same spelling, so a path handed to the tool and the path
  // in its error line can be compared as plain text.
  std::string P(const std::string& relative) const {
    return (m_dir / fs::u8path(relative)).make_preferred().u8string();
  }
  std::string Write(const std::string& relative, const std::string& content) {
    fs::path path = m_dir / fs::u8path(relative);
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is complete before
    // the tool is started. Binary mode keeps "\n" one byte on Windows, which the line numbers and
    // the NUL case of the list files rely on.
    std::ofstream(path, std::ios::binary) << content;
    return P(relative);
  }
  // Text output with Windows line ends read as "\n".
  ToolRun Run(const std::vector<std::string>& args) {
    ToolRun run = RunTool(args, m_dir.u8string());
    for (std::string* text : {&run.out, &run.err}) {
      // Each search starts again from the front, so "\r\r\n" loses both carriage returns, one per
      // round.
      for (size_t at; (at = text->find("\r\n")) != std::string::npos;) text->erase(at, 1);
    }
    return run;
  }

  fs::path m_dir;
};

TEST_F(ToolOptionsTest, HelpAndVersionAnswerWithoutScanning) {
  struct Case {
    std::vector<std::string> args;
    const char* part;  // a part of standard output
  };
  // None of these command lines names a path to scan, so a zero status shows that the option alone
  // was answered.
  const Case cases[] = {
      {{"--help"}, "usage: qvondem-host scan"},
      {{"scan", "--help"}, "usage: qvondem-host scan"},
      {{"scan", "-h"}, "--answer skip|delete|quarantine"},
      {{"report", "--help"}, "qvondem-host report FILE"},
      {{"--version"}, "qvondem-host 1."},
      {{"scan", "--version"}, "qvondem-host 1."},
  };
  for (const Case& c : cases) {
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, 0) << c.args.back() << run.err;
    EXPECT_NE(run.out.find(c.part), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // The tool's version on its own line, then the engine's.
  ToolRun version = Run({"--version"});
  // Compares the whole first line with its line break. Without any line break find gives npos,
  // npos + 1 wraps to 0, and the empty piece then differs from the expected text, so the check
  // fails as it should.
  EXPECT_EQ(version.out.compare(0, version.out.find('\n') + 1, "qvondem-host " + ToolVersion() + "\n"), 0)
      << version.out;
  // The leading line break demands that the engine stands at the start of a later line, not
  // somewhere inside the first.
  EXPECT_NE(version.out.find("\nengine: "), std::string::npos) << version.out;
}

// Each bad command line is refused with status 2 and one line that names the
// option and the value, and the test file beside it is never scanned.
TEST_F(ToolOptionsTest, BadOptionsAreRefusedBeforeScanning) {
  std::string chunks[] = {"X5O!P%@AP[4\\PZX54(P^)7CC)7}", "$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"};
  std::string virus = Write("in/eicar.com", chunks[0] + chunks[1]);
  // Ties the file to the string the scanner's own code gives for the test virus. If the two
  // differed, a file left alone at the end would prove nothing about scanning.
  ASSERT_EQ(TestVirusString(), chunks[0] + chunks[1]);
  Write("empty-line.txt", P("in") + "\n\n" + P("in") + "\n");
  // A path cannot hold a NUL byte: the line names no file, not the part before it.
  Write("nul-line.txt", P("in") + "\n" + P("in/eicar.com") + std::string(1, '\0') + ".txt\n");
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the error line after "qvondem-host: ", or its start when it ends in "..."
  };
  // Lines end in "..." where the rest is the reason given by the regex library or the system,
  // which differs between platforms. Some cases pin down details: -f is reported under its long
  // name, a bad entry after a good one in --forward is named alone, and 99999999999999999999 is
  // above the largest 64-bit number, 18446744073709551615, so it must be refused rather than
  // wrapped.
  const Case cases[] = {
      {{"--include", "[a-"}, "option --include: not a valid regular expression: [a- (..."},
      {{"--exclude=(x"}, "option --exclude: not a valid regular expression: (x (..."},
      {{"--exclude-dir", "a{2,1}"}, "option --exclude-dir: not a valid regular expression: a{2,1} (..."},
#ifdef _WIN32
      // What the Windows build's matcher does not support is named, never read otherwise.
      {{"--exclude-dir", "\\bgit\\b"},
       "option --exclude-dir: not a valid regular expression: \\bgit\\b (\\b (word boundary) is not supported)"},
      {{"--include", "(?m)^x$"}, "option --include: not a valid regular expression: (?m)^x$ (the flag (?m) is not supported)"},
#endif
      {{"--max-filesize", "10X"}, "option --max-filesize: not a size (a number, K, M or G after it): 10X"},
      {{"--max-scansize", "1.5M"}, "option --max-scansize: not a size (a number, K, M or G after it): 1.5M"},
      {{"--max-filesize", "99999999999999999999"},
       "option --max-filesize: not a size (a number, K, M or G after it): 99999999999999999999"},
      {{"--cross-fs", "maybe"}, "option --cross-fs: expected yes or no, not maybe"},
      {{"--file-list", P("no-such-list.txt")}, "option --file-list: cannot open " + P("no-such-list.txt") + ": ..."},
      {{"-f", P("empty-line.txt")}, "option --file-list: empty line 2 in " + P("empty-line.txt")},
      {{"-f", P("nul-line.txt")}, "option --file-list: line 2 in " + P("nul-line.txt") + " holds a NUL byte"},
      {{"--answer", "quarantine"}, "option --answer: quarantine needs --quarantine-dir DIR"},
      {{"--trace-level", "9"}, "option --trace-level: expected 0 to 5, not 9"},
      {{"--trace-level", "-1"}, "option --trace-level: expected 0 to 5, not -1"},
      {{"--report-level", "7"}, "option --report-level: expected 0 or 1, not 7"},
      {{"--forward", "RG_OM_INFECTED,500"}, "option --forward: unknown event code: 500"},
      {{"--forward", "RG_OM_BOGUS"}, "option --forward: not an event code or name: RG_OM_BOGUS"},
      {{"--answer", "burn"}, "option --answer: expected skip, delete or quarantine, not burn"},
      {{"--follow-dir-symlinks=3"},
       "option --follow-dir-symlinks: expected 0 (never), 1 (only a PATH that is a link) or 2 (always), not 3"},
      {{"--follow-file-symlinks=yes"},
       "option --follow-file-symlinks: expected 0 (never), 1 (only a PATH that is a link) or 2 (always), not yes"},
      {{"--copy="}, "option --copy needs a value"},
      {{"--copy=" + P("c"), "--remove"},
       "option --copy: one action per detection: --copy cannot be given with --move, --remove, --answer or "
       "--quarantine-dir"},
      {{"--move=" + P("m"), "--copy", P("c")},
       "option --copy: one action per detection: --copy cannot be given with --move, --remove, --answer or "
       "--quarantine-dir"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--timeout", "0"}, "option --timeout: expected a whole number, 1 or more, not 0"},
  };
  for (const Case& c : cases) {
    // The host log and the folder with the test file are given in each case, so the bad option is
    // the one thing that keeps the run from scanning. A log left by one case would also fail the
    // cases after it, since they share its path.
    std::vector<std::string> args = {"scan", "--host-log", P("host.jsonl")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(P("in"));
    ToolRun run = Run(args);
    EXPECT_EQ(run.status, 2) << c.line;
    const std::string suffix = " (see qvondem-host --help)\n";
    // The length test keeps size() - 3 from wrapping on a very short line.
    const bool prefixOnly = c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "...") == 0;
    if (prefixOnly) {
      const std::string start = "qvondem-host: " + c.line.substr(0, c.line.size() - 3);
      EXPECT_EQ(run.err.compare(0, start.size(), start), 0) << run.err;
      // Strictly longer than the start and the suffix together: a message that gives no reason
      // where the "..." stands fails.
      EXPECT_GT(run.err.size(), start.size() + suffix.size()) << run.err;
      EXPECT_EQ(run.err.compare(run.err.size() - suffix.size(), suffix.size(), suffix), 0) << run.err;
      // The start and the suffix alone would let further lines stand between them; the count holds
      // the message to one line.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    } else {
      EXPECT_EQ(run.err, "qvondem-host: " + c.line + suffix);
    }
    EXPECT_EQ(run.out, "") << c.line;
    // A scan would have opened the host log, so its absence shows that the refusal came first.
    EXPECT_FALSE(fs::exists(fs::u8path(P("host.jsonl")))) << c.line;
  }
  // Some of the refused lines also ask for --remove or --move, so the test file must still be in
  // its place after all of them.
  EXPECT_TRUE(fs::exists(fs::u8path(virus)));
}

#ifdef _WIN32
// The Windows build has no SQLite: --cache is refused with one line, status
// 2, before anything is scanned, and no cache file is made.
TEST_F(ToolOptionsTest, TheCacheIsRefusedOnWindows) {
  const std::string clean = Write("tree/clean.txt", "clean");
  ToolRun run = Run({"scan", "--engine", "built-in", "--cache", P("cache.db"), P("tree")});
  EXPECT_EQ(run.status, 2);
  // This refusal is about the build and not about how the option was written, and it comes without
  // the pointer to --help that the other refusals end with.
  EXPECT_EQ(run.err, "qvondem-host: option --cache: this build has no cache (SQLite is not part of the Windows build)\n");
  EXPECT_EQ(run.out.find("SCAN SUMMARY"), std::string::npos) << run.out;
  // Refusing after the cache had been opened would leave a file behind.
  EXPECT_FALSE(fs::exists(fs::u8path(P("cache.db"))));
}
#endif

}  // namespace
