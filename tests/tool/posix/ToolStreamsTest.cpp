// qvondem-host in a pipe: a results document on standard output (--json -,
// --sarif -), the human lines then on standard error.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scanner/engines/Signatures.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ToolStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-streams-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir);
    m_virus = Write("tree/eicar.com", TestVirusString());
    Write("tree/clean.txt", "clean");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  std::string P(const std::string& relative) const { return (m_dir / relative).string(); }
  std::string Write(const std::string& relative, const std::string& content) {
    const fs::path path = m_dir / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // `qvondem-host scan ARGS` run by the shell in the test folder; `redirect`
  // replaces the standard output file.
  ToolRun Scan(const std::vector<std::string>& args, const std::string& redirect = "") {
    std::string command = "cd " + Quote(m_dir.string()) + " && " + Quote(QV_TOOL_PATH) + " scan";
    for (const std::string& arg : args) command += " " + Quote(arg);
    command += (redirect.empty() ? " > " + Quote(P("run.out")) : " " + redirect) + " 2> " + Quote(P("run.err")) +
               " < /dev/null";
    const int raw = system(command.c_str());
    ToolRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadWholeFile(P("run.out"));
    run.err = ReadWholeFile(P("run.err"));
    return run;
  }

  fs::path m_dir;
  std::string m_virus;
};

// The document alone on standard output, whole; the lines it would have
// shared it with on standard error, or none with --quiet; no file named "-".
TEST_F(ToolStreamsTest, AResultsDocumentOnStandardOutputStandsAlone) {
  struct Case {
    std::vector<std::string> args;
    bool sarif;
    bool quiet;
  };
  const Case cases[] = {
      {{"--json", "-"}, false, false},
      {{"--json=-", "--quiet"}, false, true},
      {{"--sarif", "-"}, true, false},
      {{"--sarif", "-", "--json", "results.json", "-i"}, true, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("tree");
    const ToolRun run = Scan(args);
    EXPECT_EQ(run.status, 1) << c.args[0] << run.err;
    json doc;
    ASSERT_NO_THROW(doc = json::parse(run.out)) << c.args[0] << "\n" << run.out;
    if (c.sarif) {
      EXPECT_EQ(doc["version"], "2.1.0");
      EXPECT_EQ(doc["runs"][0]["results"].size(), 1u) << run.out;
    } else {
      EXPECT_EQ(doc["exitCode"], 1);
      ASSERT_EQ(doc["detections"].size(), 1u) << run.out;
      EXPECT_EQ(doc["detections"][0]["name"], "EICAR-Test-File");
    }
    if (c.quiet) {
      EXPECT_EQ(run.err, "") << c.args[0];
    } else {
      EXPECT_TRUE(Contains(run.err, "tree/eicar.com: EICAR-Test-File FOUND\n")) << c.args[0] << run.err;
      EXPECT_TRUE(Contains(run.err, "\nFound: 1\n")) << c.args[0] << run.err;
    }
    EXPECT_FALSE(fs::exists(m_dir / "-")) << c.args[0];
  }
  // The other document still went to its file.
  std::ifstream other(P("results.json"));
  EXPECT_EQ(json::parse(other)["exitCode"], 1);
}

TEST_F(ToolStreamsTest, StandardOutputHoldsOneDocumentAndItsFailureIsTold) {
  ToolRun both = Scan({"--json", "-", "--sarif", "-", "tree"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err, "qvondem-host: option --sarif: standard output already holds the JSON results "
                      "(--json -); give a FILE (see qvondem-host --help)\n");
  EXPECT_EQ(both.out, "");

  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  fs::remove(m_virus);
  ToolRun full = Scan({"--json", "-", "--sarif", "out.sarif", "tree"}, "> /dev/full");
  EXPECT_EQ(full.status, 2) << full.err;
  EXPECT_TRUE(Contains(full.err, "qvondem-host: warning: the JSON results on standard output could not be "
                                 "written: No space left on device\n"))
      << full.err;
  // The file written before it was written again with the status it caused.
  std::ifstream sarif(P("out.sarif"));
  const json log = json::parse(sarif);
  EXPECT_EQ(log["runs"][0]["invocations"][0]["exitCode"], 2);
  EXPECT_EQ(log["runs"][0]["invocations"][0]["executionSuccessful"], false);
}

// The result files list objects in walk order whatever the scan threads did:
// three runs with eight threads give the same detections, skipped objects
// and SARIF results, byte for byte, root by root and by name within a root;
// and the FOUND lines on standard output come in that same order.
TEST_F(ToolStreamsTest, ResultFilesListObjectsInTheSameOrderRunAfterRun) {
  for (int folder = 0; folder < 12; ++folder) {
    for (int file = 0; file < 6; ++file) {
      const std::string name = "many/d" + std::to_string(folder) + "/f" + std::to_string(file);
      Write(name + ".com", (file + folder) % 2 == 0 ? TestVirusString() : std::string("clean"));
    }
    fs::create_symlink("f0.com", m_dir / ("many/d" + std::to_string(folder) + "/link"));
  }
  std::string first[3];
  std::string firstFound;
  for (int run = 0; run < 3; ++run) {
    const ToolRun scan = Scan({"--threads", "8", "-i", "--json", "r.json", "--sarif", "r.sarif", "many", "tree"});
    ASSERT_EQ(scan.status, 1) << scan.err;
    std::ifstream jsonFile(P("r.json")), sarifFile(P("r.sarif"));
    const json doc = json::parse(jsonFile), log = json::parse(sarifFile);
    ASSERT_EQ(doc["detections"].size(), 37u);
    ASSERT_EQ(doc["skipped"].size(), 12u);
    const std::string text[3] = {doc["detections"].dump(), doc["skipped"].dump(), log["runs"][0]["results"].dump()};
    std::string found, expected;
    std::istringstream lines(scan.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 6 && line.compare(line.size() - 6, 6, " FOUND") == 0) found += line + "\n";
    }
    for (const json& detection : doc["detections"]) {
      expected += detection["path"].get<std::string>() + ": " + detection["name"].get<std::string>() + " FOUND\n";
    }
    EXPECT_EQ(found, expected) << "run " << run;
    if (run == 0) {
      firstFound = found;
      for (int i = 0; i < 3; ++i) first[i] = text[i];
      // Root by root, and within "many" by name: d0 before d1 before d10.
      EXPECT_EQ(doc["detections"][0]["path"], "many/d0/f0.com");
      EXPECT_EQ(doc["detections"][3]["path"], "many/d1/f1.com");
      EXPECT_EQ(doc["detections"][36]["path"], "tree/eicar.com");
      continue;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text[i], first[i]) << "run " << run << " part " << i;
    EXPECT_EQ(found, firstFound) << "run " << run;
  }
  // Without -i every object has its line (OK, FOUND, Symbolic link, the
  // question's line): the same bytes run after run, but for the time taken.
  std::string firstOut;
  for (int run = 0; run < 3; ++run) {
    const ToolRun scan = Scan({"--threads", "8", "many", "tree"});
    ASSERT_EQ(scan.status, 1) << scan.err;
    std::string out;
    std::istringstream lines(scan.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, 6, "Time: ") != 0) out += line + "\n";
    }
    EXPECT_NE(out.find("many/d0/f0.com: EICAR-Test-File FOUND\nAsking: disinfect many/d0/f0.com "
                       "(EICAR-Test-File)? (answer: skip)\nmany/d0/f1.com: OK\n"),
              std::string::npos)
        << out;
    if (run == 0) {
      firstOut = out;
    } else {
      EXPECT_EQ(out, firstOut) << "run " << run;
    }
  }
}

// A reader that leaves the pipe early (`scan tree | head -1`) stops the scan
// as a signal does, with the same status as clamscan's (128 + SIGPIPE): the
// results files and the report are still written whole, and the engine's
// temporary folder is removed.
TEST_F(ToolStreamsTest, AReaderThatLeavesThePipeStopsTheScanCleanly) {
  for (int file = 0; file < 400; ++file) {
    Write("many/f" + std::to_string(file) + ".txt", "clean " + std::to_string(file));
  }
  const std::string eicar = TestVirusString();
  // A database of its own, so that libclamav (and its temporary folder) is used.
  std::string md5;
  {
    Write("e.com", eicar);
    const std::string command = "md5sum " + Quote(P("e.com")) + " > " + Quote(P("e.md5"));
    ASSERT_EQ(system(command.c_str()), 0);
    md5 = ReadWholeFile(P("e.md5")).substr(0, 32);
  }
  Write("db/e.hdb", md5 + ":" + std::to_string(eicar.size()) + ":Qv.Pipe.Eicar\n");
  fs::create_directories(m_dir / "tmp");
  std::string command = "cd " + Quote(m_dir.string()) + " && ( TMPDIR=" + Quote(P("tmp")) + " " +
                        Quote(QV_TOOL_PATH) +
                        " scan -d db --threads 1 --object-delay-ms 5 --json r.json --report r.jrn "
                        "--report-level 0 tree many 2> run.err < /dev/null; echo $? > status ) | head -1 > run.out";
  ASSERT_EQ(system(command.c_str()), 0);
  const std::string err = ReadWholeFile(P("run.err"));
  EXPECT_EQ(ReadWholeFile(P("status")), "141\n") << err;
  EXPECT_EQ(ReadWholeFile(P("run.out")), "starting\n");
  EXPECT_TRUE(Contains(err, "qvondem-host: warning: standard output could not be written in full")) << err;
  std::ifstream jsonFile(P("r.json"));
  ASSERT_TRUE(jsonFile.good()) << err;
  const json results = json::parse(jsonFile);
  EXPECT_EQ(results["status"], "aborted");
  EXPECT_EQ(results["abortReason"], "interrupted by SIGPIPE");
  EXPECT_EQ(results["exitCode"], 141);
  EXPECT_LT(results["summary"]["scanned"].get<int>(), 401);
  const ToolRun report = RunTool({"report", P("r.jrn")}, m_dir.string());
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_TRUE(Contains(report.out, "--- run 1 ---"));
  EXPECT_TRUE(fs::is_empty(m_dir / "tmp")) << "the engine's temporary folder was left behind";
}

// What became of a copied detection, and what an expression left out, are
// object lines like "Removed." and "OK": each comes after its object's
// FOUND line, and the objects in walk order, through the same window.
TEST_F(ToolStreamsTest, CopiedAndExcludedLinesComeInWalkOrder) {
  for (const char* folder : {"order/b", "order/a", "order/d"}) {
    Write(std::string(folder) + "/e.com", TestVirusString());
    Write(std::string(folder) + "/skip.log", "left out");
  }
  Write("order/c/e.com", TestVirusString());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"copied",
       {"-i", "--copy", "copies", "--exclude", "[.]log$"},
       {"order/a/e.com: EICAR-Test-File FOUND", "order/a/e.com: copied", "order/b/e.com: EICAR-Test-File FOUND",
        "order/b/e.com: copied", "order/c/e.com: EICAR-Test-File FOUND", "order/c/e.com: copied",
        "order/d/e.com: EICAR-Test-File FOUND", "order/d/e.com: copied"}},
      {"excluded",
       {"--exclude", "[.]log$", "--exclude-dir", "^order/c$"},
       {"order/a/e.com: EICAR-Test-File FOUND", "order/a/skip.log: Excluded", "order/b/e.com: EICAR-Test-File FOUND",
        "order/b/skip.log: Excluded", "order/c: Excluded", "order/d/e.com: EICAR-Test-File FOUND",
        "order/d/skip.log: Excluded"}},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      fs::remove_all(m_dir / "copies");
      std::vector<std::string> args = {"--engine", "built-in", "--threads", std::to_string(threads)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back("order");
      const ToolRun run = Scan(args);
      ASSERT_EQ(run.status, 1) << run.out << run.err;
      std::vector<std::string> lines;
      std::istringstream out(run.out);
      std::string line;
      while (std::getline(out, line)) {
        if (line.rfind("order/", 0) != 0) continue;
        const size_t copied = line.find(": copied to '");
        if (copied != std::string::npos) line = line.substr(0, copied) + ": copied";
        lines.push_back(line);
      }
      EXPECT_EQ(lines, c.expected) << run.out;
    }
  }
}

}  // namespace
