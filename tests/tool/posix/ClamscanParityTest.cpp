// qvondem-host as a drop-in for scripts written against clamscan: the same
// trees scanned by both tools, side by side, give the same exit status and
// the same detection lines.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "scanner/engines/Signatures.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text` that end in " FOUND".
std::vector<std::string> FoundLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.size() > 6 && line.compare(line.size() - 6, 6, " FOUND") == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class ClamscanParityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed (Debian package clamav)";
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-parity-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir / "out");
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // The results of a run as another account are written here.
    fs::permissions(m_dir / "out", fs::perms::all);
    // A signature of the test file for both tools: an MD5 signature "md5:size:name".
    Write("db/own.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Own.TestFile\n");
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

  // Runs `program` with `args` in the test folder, as the account nobody when
  // `asNobody`, standard input from the file `input` (empty: none).
  ToolRun Run(const std::string& program, const std::vector<std::string>& args, bool asNobody,
              const std::string& input = "/dev/null") {
    std::string command = "cd " + Quote(m_dir.string()) + " && ";
    if (asNobody) command += "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    command += Quote(program);
    for (const std::string& arg : args) command += " " + Quote(arg);
    command += " > " + Quote(P("out/run.out")) + " 2> " + Quote(P("out/run.err")) + " < " + Quote(input);
    ToolRun run;
    const int raw = system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadWholeFile(P("out/run.out"));
    run.err = ReadWholeFile(P("out/run.err"));
    return run;
  }
  ToolRun Clamscan(std::vector<std::string> args, bool asNobody = false,
                   const std::string& input = "/dev/null") {
    args.insert(args.begin(), {"--no-summary", "-d", P("db/own.hdb")});
    return Run("/usr/bin/clamscan", args, asNobody, input);
  }
  ToolRun Tool(std::vector<std::string> args, bool asNobody = false, const std::string& input = "/dev/null") {
    args.insert(args.begin(), {"scan", "-d", P("db/own.hdb")});
    return Run(QV_TOOL_PATH, args, asNobody, input);
  }

  fs::path m_dir;
};

// A detection wins over a failure in both tools: a tree with the test file
// and a file its reader may not open exits 1, as does the test file alone;
// the unreadable file alone exits 2, a clean tree 0. The failure is still
// counted in the summary and the JSON.
TEST_F(ClamscanParityTest, AFindingWinsOverAnErrorInTheExitStatus) {
  std::string why;
  if (!CanRunThisProgramAsNobody(&why)) GTEST_SKIP() << why;
  const std::string virus = TestVirusString();
  struct Case {
    const char* name;
    bool withVirus;
    bool withLocked;
    int status;
  };
  const Case cases[] = {
      {"found and an error", true, true, 1},
      {"found", true, false, 1},
      {"an error", false, true, 2},
      {"clean", false, false, 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(m_dir / "tree");
    Write("tree/clean.txt", "clean");
    if (c.withVirus) Write("tree/eicar.com", virus);
    if (c.withLocked) fs::permissions(Write("tree/locked.txt", "secret"), fs::perms::none);

    const ToolRun clam = Clamscan({"-r", P("tree")}, true);
    EXPECT_EQ(clam.status, c.status) << c.name << "\n" << clam.out << clam.err;
    const ToolRun tool = Tool({"--json", P("out/results.json"), P("tree")}, true);
    EXPECT_EQ(tool.status, c.status) << c.name << "\n" << tool.out << tool.err;
    EXPECT_EQ(FoundLines(tool.out), FoundLines(clam.out)) << c.name;
    EXPECT_EQ(FoundLines(tool.out).size(), c.withVirus ? 1u : 0u) << c.name << tool.out;

    const std::string json = ReadWholeFile(P("out/results.json"));
    EXPECT_TRUE(Contains(json, "\"exitCode\": " + std::to_string(c.status))) << c.name << json;
    if (c.withLocked) {
      EXPECT_TRUE(Contains(tool.err, P("tree/locked.txt") + ": cannot open file: Permission denied ERROR\n"))
          << c.name << tool.err;
      EXPECT_TRUE(Contains(tool.out, "\nErrors: 1\n")) << c.name << tool.out;
      EXPECT_TRUE(Contains(json, "\"errors\": 1")) << c.name << json;
      EXPECT_TRUE(Contains(json, "locked.txt")) << c.name << json;
    } else {
      EXPECT_TRUE(Contains(tool.out, "\nErrors: 0\n")) << c.name << tool.out;
    }
  }
}

// A PATH that does not exist among others that do: both tools scan the
// others and name the missing one, and a detection still wins the status.
// Only when nothing named exists is the run refused.
TEST_F(ClamscanParityTest, AMissingPathAmongOthersIsAnErrorAndTheOthersAreScanned) {
  Write("tree/eicar.com", TestVirusString());
  Write("clean/clean.txt", "clean");
  struct Case {
    std::vector<std::string> paths;
    int status;
    size_t found;
  };
  const Case cases[] = {
      {{"missing", "tree"}, 1, 1},
      {{"tree", "missing"}, 1, 1},
      {{"missing", "clean"}, 2, 0},
      {{"missing", "tree/eicar.com", "also-missing"}, 1, 1},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& path : c.paths) shown += path + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = {"-r"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    const ToolRun clam = Clamscan(args);
    EXPECT_EQ(clam.status, c.status) << clam.out << clam.err;
    args.insert(args.begin(), {"--json", P("out/results.json")});
    const ToolRun tool = Tool(args);
    EXPECT_EQ(tool.status, c.status) << tool.out << tool.err;
    EXPECT_EQ(FoundLines(tool.out), FoundLines(clam.out));
    EXPECT_EQ(FoundLines(tool.out).size(), c.found) << tool.out;
    EXPECT_TRUE(Contains(tool.err, "missing: cannot examine: No such file or directory ERROR\n")) << tool.err;
    const std::string json = ReadWholeFile(P("out/results.json"));
    EXPECT_TRUE(Contains(json, "\"path\": \"missing\"")) << json;
  }
  // Nothing named exists: refused before anything is scanned, as before.
  const ToolRun none = Tool({"missing", "also-missing"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "qvondem-host: no such file or folder: missing\n");
}

// "-" is standard input, scanned as one object named stdin, by both tools
// and by each engine of this one; a pipe named as a PATH is an error line
// and status 2 in both, never a wait for a writer.
TEST_F(ClamscanParityTest, StandardInputIsOneObjectNamedStdinAndAPipeIsAnError) {
  const std::string virus = Write("input/eicar.com", TestVirusString());
  const std::string clean = Write("input/clean.txt", "just words\n");
  struct Case {
    const char* input;
    int status;
    const char* found;  // the FOUND line, or ""
  };
  const Case cases[] = {
      {"input/eicar.com", 1, "stdin: Own.TestFile.UNOFFICIAL FOUND"},
      {"input/clean.txt", 0, ""},
  };
  for (const Case& c : cases) {
    const ToolRun clam = Clamscan({"-"}, false, P(c.input));
    const ToolRun tool = Tool({"-"}, false, P(c.input));
    EXPECT_EQ(clam.status, c.status) << clam.out << clam.err;
    EXPECT_EQ(tool.status, c.status) << tool.out << tool.err;
    EXPECT_EQ(FoundLines(tool.out), FoundLines(clam.out)) << tool.out;
    EXPECT_EQ(FoundLines(tool.out).size(), *c.found == '\0' ? 0u : 1u) << tool.out;
    if (*c.found != '\0') {
      EXPECT_TRUE(Contains(tool.out, std::string(c.found) + "\n")) << tool.out;
    }
    EXPECT_TRUE(Contains(tool.out, "\nScanned objects: 1\n")) << tool.out;
  }
  // The built-in engine reads standard input too.
  const ToolRun builtIn = Run(QV_TOOL_PATH, {"scan", "--engine", "built-in", "-i", "-"}, false, virus);
  EXPECT_EQ(builtIn.status, 1) << builtIn.err;
  EXPECT_TRUE(Contains(builtIn.out, "stdin: EICAR-Test-File FOUND\n")) << builtIn.out;

  // A stream has no place: delete and quarantine are not possible.
  fs::create_directories(m_dir / "q");
  fs::permissions(m_dir / "q", fs::perms::owner_all);
  for (const std::vector<std::string>& answer :
       {std::vector<std::string>{"--answer", "delete"},
        std::vector<std::string>{"--answer", "quarantine", "--quarantine-dir", P("q")}}) {
    std::vector<std::string> args = answer;
    args.push_back("-");
    const ToolRun run = Tool(args, false, virus);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string verb = answer[1] == "delete" ? "not deleted" : "not quarantined";
    EXPECT_TRUE(Contains(run.err, "stdin: " + verb + ": not possible: standard input is not a file\n")) << run.err;
    EXPECT_TRUE(Contains(run.out, "\nActions failed: 1\n")) << run.out;
  }
  EXPECT_EQ(ReadWholeFile(virus), TestVirusString());

  // A FIFO named on the command line, with no writer: both say why and exit 2.
  ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
  const ToolRun clamPipe = Clamscan({P("pipe")});
  const ToolRun toolPipe = Tool({P("pipe")});
  EXPECT_EQ(clamPipe.status, 2) << clamPipe.err;
  EXPECT_TRUE(Contains(clamPipe.err, P("pipe") + ": Not supported file type")) << clamPipe.err;
  EXPECT_EQ(toolPipe.status, 2) << toolPipe.err;
  EXPECT_TRUE(Contains(toolPipe.err, P("pipe") + ": not a supported file type: a FIFO ERROR\n")) << toolPipe.err;
  EXPECT_TRUE(Contains(toolPipe.out, "\nErrors: 1\n")) << toolPipe.out;
}

// "-f -" reads the list of paths from standard input (clamscan cannot).
TEST_F(ClamscanParityTest, AListOfPathsFromStandardInput) {
  const std::string virus = Write("tree/eicar.com", TestVirusString());
  Write("tree/clean.txt", "clean");
  const std::string list = Write("list.txt", virus + "\n" + P("tree/clean.txt") + "\n");
  const ToolRun run = Tool({"-f", "-"}, false, list);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(FoundLines(run.out), std::vector<std::string>{virus + ": Own.TestFile.UNOFFICIAL FOUND"});
  EXPECT_TRUE(Contains(run.out, "\nScanned objects: 2\n")) << run.out;
  const ToolRun both = Tool({"-f", "-", "-"}, false, list);
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err, "qvondem-host: option --file-list: standard input is a PATH (-) already; give the list "
                      "as a FILE (see qvondem-host --help)\n");
}

// Paths as given: both tools name an object by the PATH as it was typed and
// the part below it, and a filter anchored at that text works alike. The
// JSON keeps the absolute path beside it; SARIF gives a URI relative to the
// folder the scan was started in.
TEST_F(ClamscanParityTest, PathsAsGivenAndFiltersAnchoredAtThem) {
  const std::string virus = TestVirusString();
  Write("tree/a/eicar.com", virus);
  Write("tree/c/eicar.com", virus);
  Write("tree/c2/eicar.com", virus);
  Write("tree/clean.txt", "clean");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> found;  // the FOUND lines, sorted
    bool clamscanToo = true;  // clamscan 1.4.6 matches --exclude against the absolute path
  };
  const Case cases[] = {
      {{"-r", "tree"},
       {"tree/a/eicar.com: Own.TestFile.UNOFFICIAL FOUND", "tree/c/eicar.com: Own.TestFile.UNOFFICIAL FOUND",
        "tree/c2/eicar.com: Own.TestFile.UNOFFICIAL FOUND"}},
      {{"-r", "./tree/"},
       {"./tree/a/eicar.com: Own.TestFile.UNOFFICIAL FOUND", "./tree/c/eicar.com: Own.TestFile.UNOFFICIAL FOUND",
        "./tree/c2/eicar.com: Own.TestFile.UNOFFICIAL FOUND"}},
      {{"-r", "--exclude-dir=^tree/c$", "tree"},
       {"tree/a/eicar.com: Own.TestFile.UNOFFICIAL FOUND", "tree/c2/eicar.com: Own.TestFile.UNOFFICIAL FOUND"}},
      {{"-r", "--exclude-dir=^tree/c", "tree"}, {"tree/a/eicar.com: Own.TestFile.UNOFFICIAL FOUND"}},
      // Only the folders an --include-dir finds are listed, the PATH's own too.
      {{"-r", "--include-dir=^tree(/c)?$", "tree"}, {"tree/c/eicar.com: Own.TestFile.UNOFFICIAL FOUND"}},
      {{"-r", "--include-dir=c", "--include-dir=^tree$", "tree"},
       {"tree/c/eicar.com: Own.TestFile.UNOFFICIAL FOUND", "tree/c2/eicar.com: Own.TestFile.UNOFFICIAL FOUND"}},
      {{"-r", "--exclude=^tree/a/", "tree/a", "tree/c/eicar.com"},
       {"tree/c/eicar.com: Own.TestFile.UNOFFICIAL FOUND"},
       false},
  };
  for (const Case& c : cases) {
    ToolRun clam = Clamscan(c.args);
    ToolRun tool = Tool(c.args);
    std::vector<std::string> clamFound = FoundLines(clam.out), toolFound = FoundLines(tool.out);
    std::sort(clamFound.begin(), clamFound.end());
    std::sort(toolFound.begin(), toolFound.end());
    EXPECT_EQ(toolFound, c.found) << c.args[1] << "\n" << tool.out << tool.err;
    EXPECT_EQ(tool.status, 1) << c.args[1];
    if (!c.clamscanToo) continue;
    EXPECT_EQ(clamFound, c.found) << c.args[1] << "\n" << clam.out << clam.err;
    EXPECT_EQ(tool.status, clam.status) << c.args[1];
  }

  ToolRun run = Tool({"--json", "out/r.json", "--sarif", "out/r.sarif", "tree/a"});
  EXPECT_EQ(run.status, 1) << run.err;
  const nlohmann::json doc = nlohmann::json::parse(ReadWholeFile(P("out/r.json")));
  ASSERT_EQ(doc["detections"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["detections"][0]["path"], "tree/a/eicar.com");
  EXPECT_EQ(doc["detections"][0]["absolutePath"], P("tree/a/eicar.com"));
  const nlohmann::json sarif = nlohmann::json::parse(ReadWholeFile(P("out/r.sarif")));
  const nlohmann::json& location = sarif["runs"][0]["results"][0]["locations"][0]["physicalLocation"]["artifactLocation"];
  EXPECT_EQ(location["uri"], "tree/a/eicar.com");
  EXPECT_EQ(location["uriBaseId"], "SRCROOT");
  EXPECT_EQ(sarif["runs"][0]["originalUriBaseIds"]["SRCROOT"]["uri"], "file://" + m_dir.string() + "/");
}

// The lines clamscan prints for each object, sorted (the order of objects is
// the walk's in clamscan and the scan threads' here).
std::vector<std::string> ObjectLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // clamscan 1.4.6 adds where the file really was to its action lines:
    // "PATH (real path: '...'): Removed."; the tool says "PATH: Removed.".
    const size_t real = line.find(" (real path: '");
    if (real != std::string::npos) {
      const size_t close = line.find("'):", real);
      if (close != std::string::npos) line.erase(real, close + 2 - real);
    }
    auto ends = [&line](const std::string& tail) {
      return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends(" FOUND") || ends(": OK") || ends(": Symbolic link") || ends(": Excluded") ||
        line.rfind("Scanning ", 0) == 0 || ends(": Removed.") || line.find(": moved to '") != std::string::npos) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The output options of clamscan: OK lines without -i, -o, --no-summary, -v
// naming a link, --remove and --move, each beside clamscan on the same tree.
TEST_F(ClamscanParityTest, OutputAndActionOptionsAsClamscanHasThem) {
  const std::vector<std::vector<std::string>> variants = {
      {}, {"-o"}, {"-i"}, {"-v"}, {"-v", "-o"}, {"--remove"}, {"--move=moved"},
  };
  for (const std::vector<std::string>& options : variants) {
    const std::string name = options.empty() ? "(none)" : options[0] + (options.size() > 1 ? " " + options[1] : "");
    ToolRun runs[2];
    for (int tool = 0; tool < 2; ++tool) {
      fs::remove_all(m_dir / "tree");
      fs::remove_all(m_dir / "moved");
      Write("tree/clean.txt", "clean");
      Write("tree/eicar.com", TestVirusString());
      fs::create_symlink("clean.txt", m_dir / "tree/link");
      fs::create_directories(m_dir / "moved");
      fs::permissions(m_dir / "moved", fs::perms::owner_all);
      std::vector<std::string> args = options;
      args.insert(args.begin(), "-r");
      args.push_back("tree");
      runs[tool] = tool == 0 ? Clamscan(args) : Tool(args);
      EXPECT_EQ(fs::exists(m_dir / "tree/eicar.com"), options.empty() || options[0][1] != '-' || options[0] == "--")
          << name << (tool == 0 ? " clamscan" : " tool");
      if (options.size() == 1 && options[0] == "--move=moved") {
        EXPECT_EQ(ReadWholeFile(P("moved/eicar.com")), TestVirusString()) << (tool == 0 ? "clamscan" : "tool");
      }
    }
    const ToolRun& clam = runs[0];
    const ToolRun& tool = runs[1];
    EXPECT_EQ(tool.status, 1) << name << tool.err;
    EXPECT_EQ(clam.status, 1) << name << clam.err;
    std::vector<std::string> toolLines = ObjectLines(tool.out);
    EXPECT_EQ(toolLines, ObjectLines(clam.out)) << name << "\ntool:\n" << tool.out << "clamscan:\n" << clam.out;
  }
  // Every object not processed is in the JSON's skipped list, with its reason.
  const ToolRun json = Tool({"--json", "out/skipped.json", "tree"});
  const nlohmann::json doc = nlohmann::json::parse(ReadWholeFile(P("out/skipped.json")));
  ASSERT_EQ(doc["skipped"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["skipped"][0]["path"], "tree/link");
  EXPECT_EQ(doc["skipped"][0]["absolutePath"], P("tree/link"));
  EXPECT_EQ(doc["skipped"][0]["reason"], "symbolic link not followed");
  EXPECT_EQ(doc["summary"]["notProcessed"], 1);

  const ToolRun summary = Tool({"--no-summary", "tree"});
  EXPECT_FALSE(Contains(summary.out, "SCAN SUMMARY")) << summary.out;
  EXPECT_TRUE(Contains(Tool({"tree"}).out, "----------- SCAN SUMMARY -----------\n"));
}

// The lines of `text` that hold `part`, sorted.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (Contains(line, part)) lines.push_back(line);
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// --copy=DIR: each file found is copied into DIR and stays where it is, in
// both tools; the copies are the files' bytes, mode 0600, with the
// original's modification time. A name already taken there is never
// overwritten (clamscan adds .001, this tool .1, as its quarantine does).
TEST_F(ClamscanParityTest, CopyMakesACopyOfEachFileFoundAndLeavesIt) {
  const std::string virus = TestVirusString();
  const char* suffix[] = {".001", ".1"};
  for (int tool = 0; tool < 2; ++tool) {
    fs::remove_all(m_dir / "tree");
    Write("tree/eicar.com", virus);
    Write("tree/sub/eicar.com", virus);
    Write("tree/clean.txt", "clean");
    const struct timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(P("tree/eicar.com").c_str(), past), 0);
    ASSERT_EQ(utimes(P("tree/sub/eicar.com").c_str(), past), 0);
    const std::string dir = tool == 0 ? "copies-clamscan" : "copies-tool";
    fs::create_directories(m_dir / dir);
    fs::permissions(m_dir / dir, fs::perms::owner_all);
    const std::vector<std::string> args = {"-r", "--copy=" + P(dir), "tree"};
    const ToolRun run = tool == 0 ? Clamscan(args) : Tool(args);
    const char* who = tool == 0 ? "clamscan" : "tool";
    EXPECT_EQ(run.status, 1) << who << run.err;
    EXPECT_EQ(FoundLines(run.out).size(), 2u) << who << run.out;
    EXPECT_EQ(ReadWholeFile(P("tree/eicar.com")), virus) << who;
    EXPECT_EQ(ReadWholeFile(P("tree/sub/eicar.com")), virus) << who;
    std::vector<std::string> copies;
    for (const fs::directory_entry& e : fs::directory_iterator(m_dir / dir)) {
      copies.push_back(e.path().filename().string());
      struct stat st;
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << who;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << who << " " << e.path();
      EXPECT_EQ(st.st_mtime, 1000000000) << who << " " << e.path();
      EXPECT_EQ(ReadWholeFile(e.path().string()), virus) << who;
    }
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"eicar.com", std::string("eicar.com") + suffix[tool]})) << who;
    // "PATH: copied to 'DIR/NAME'"; clamscan puts " (real path: '...')" after the PATH.
    const std::vector<std::string> lines = LinesWith(run.out, ": copied to '");
    ASSERT_EQ(lines.size(), 2u) << who << run.out;
    if (tool == 1) {
      EXPECT_TRUE(lines[0] == "tree/eicar.com: copied to '" + P(dir + "/eicar.com") + "'" ||
                  lines[0] == "tree/eicar.com: copied to '" + P(dir + "/eicar.com.1") + "'")
          << lines[0];
      EXPECT_TRUE(Contains(run.out, "\nDeleted: 0\nQuarantined: 0\nActions failed: 0\n")) << run.out;
    }
  }

  // A link planted in DIR under the file's name is never followed nor
  // replaced, a link that leads nowhere neither: the copy takes the next
  // free name.
  fs::create_directories(m_dir / "outside");
  Write("outside/target.txt", "keep");
  fs::create_directories(m_dir / "planted");
  fs::permissions(m_dir / "planted", fs::perms::owner_all);
  fs::create_symlink(P("outside/target.txt"), m_dir / "planted/eicar.com");
  fs::create_symlink(P("outside/none"), m_dir / "planted/eicar.com.1");
  const ToolRun planted = Tool({"-i", "--copy=planted", "tree/eicar.com"});
  EXPECT_EQ(planted.status, 1) << planted.err;
  EXPECT_TRUE(Contains(planted.out, "tree/eicar.com: copied to '" + P("planted/eicar.com.2") + "'\n")) << planted.out;
  EXPECT_EQ(ReadWholeFile(P("outside/target.txt")), "keep");
  EXPECT_FALSE(fs::exists(m_dir / "outside/none"));
  EXPECT_EQ(ReadWholeFile(P("planted/eicar.com.2")), virus);

  // DIR under the quarantine folder's rules: one another account could
  // write in is refused before anything is scanned; a missing one is made 0700.
  fs::create_directories(m_dir / "open");
  fs::permissions(m_dir / "open", fs::perms::all);
  const ToolRun open = Tool({"--copy=open", "tree"});
  EXPECT_EQ(open.status, 2);
  EXPECT_EQ(open.err, "qvondem-host: cannot use the folder to copy into open: writable by group or others\n");
  EXPECT_TRUE(fs::is_empty(m_dir / "open"));
  const ToolRun made = Tool({"-i", "--json", "out/copied.json", "--copy=new/copies", "tree/eicar.com"});
  EXPECT_EQ(made.status, 1) << made.err;
  const nlohmann::json doc = nlohmann::json::parse(ReadWholeFile(P("out/copied.json")));
  ASSERT_EQ(doc["detections"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["detections"][0]["action"], "copied");
  struct stat st;
  ASSERT_EQ(stat(P("new/copies").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadWholeFile(P("new/copies/eicar.com")), virus);

  // Standard input has no file to copy.
  const ToolRun stream = Tool({"--copy=" + P("copies-tool"), "-"}, false, P("tree/eicar.com"));
  EXPECT_EQ(stream.status, 1) << stream.err;
  EXPECT_TRUE(Contains(stream.err, "stdin: not copied: not possible: standard input is not a file\n")) << stream.err;
  EXPECT_TRUE(Contains(stream.out, "\nActions failed: 1\n")) << stream.out;
}

// What an expression leaves out is "PATH: Excluded" in both tools, without
// -i; it is not counted and not in the JSON's skipped list (clamscan counts
// it nowhere either).
TEST_F(ClamscanParityTest, WhatAnExpressionLeavesOutIsNamedExcluded) {
  const std::string virus = TestVirusString();
  Write("tree/a/eicar.com", virus);
  Write("tree/b/x.txt", "x");
  Write("tree/clean.txt", "clean");
  Write("tree/notes.log", "log");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> excluded;  // the Excluded lines, sorted
  };
  const Case cases[] = {
      {{"--exclude=notes"}, {"tree/notes.log: Excluded"}},
      {{"--exclude-dir=b$"}, {"tree/b: Excluded"}},
      {{"--include-dir=^tree$"}, {"tree/a: Excluded", "tree/b: Excluded"}},
      {{"--include=[.]com$"}, {"tree/b/x.txt: Excluded", "tree/clean.txt: Excluded", "tree/notes.log: Excluded"}},
      {{"--include-dir=^elsewhere$"}, {"tree: Excluded"}},
      {{"-o", "--exclude=notes", "--exclude-dir=b$"}, {"tree/b: Excluded", "tree/notes.log: Excluded"}},
      {{"-i", "--exclude=notes", "--exclude-dir=b$"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-r");
    args.push_back("tree");
    const ToolRun clam = Clamscan(args);
    const ToolRun tool = Tool(args);
    EXPECT_EQ(LinesWith(tool.out, ": Excluded"), c.excluded) << c.args[0] << "\n" << tool.out;
    EXPECT_EQ(LinesWith(clam.out, ": Excluded"), c.excluded) << c.args[0] << "\n" << clam.out;
    EXPECT_EQ(ObjectLines(tool.out), ObjectLines(clam.out)) << c.args[0];
    EXPECT_EQ(tool.status, clam.status) << c.args[0];
    EXPECT_TRUE(Contains(tool.out, "\nNot processed: 0\n")) << tool.out;
  }
  const ToolRun json = Tool({"--json", "out/excluded.json", "--exclude=notes", "tree"});
  const nlohmann::json doc = nlohmann::json::parse(ReadWholeFile(P("out/excluded.json")));
  EXPECT_EQ(doc["skipped"].size(), 0u) << doc.dump();
  EXPECT_EQ(doc["summary"]["notProcessed"], 0);
}

// Symbolic links at clamscan's three levels, for links to folders and to
// files apart: PATHs that are links (tlink, rootflink) and links in the tree
// (dlink, flink) give the same lines in both tools.
TEST_F(ClamscanParityTest, SymbolicLinkLevelsAsClamscan) {
  const std::string virus = TestVirusString();
  Write("tree/eicar.com", virus);
  Write("tree/clean.txt", "clean");
  Write("outside/o.com", virus);
  Write("outside/od/in.com", virus);
  Write("outside/od/fine.txt", "fine");
  fs::create_symlink("../outside/o.com", m_dir / "tree/flink");
  fs::create_symlink("../outside/od", m_dir / "tree/dlink");
  fs::create_symlink("tree", m_dir / "tlink");
  fs::create_symlink("tree/eicar.com", m_dir / "rootflink");
  const std::vector<std::vector<std::string>> levels = {
      {},
      {"--follow-dir-symlinks=0"},
      {"--follow-dir-symlinks=2"},
      {"--follow-file-symlinks=0"},
      {"--follow-file-symlinks=2"},
      {"--follow-dir-symlinks=2", "--follow-file-symlinks=2"},
      {"--follow-dir-symlinks=0", "--follow-file-symlinks=0"},
      {"--follow-dir-symlinks=1", "--follow-file-symlinks=1"},
  };
  for (const std::vector<std::string>& level : levels) {
    std::vector<std::string> args = level;
    args.insert(args.begin(), "-r");
    for (const char* path : {"tree", "tlink", "rootflink"}) args.push_back(path);
    const std::string name = level.empty() ? "(default)" : level[0] + (level.size() > 1 ? " " + level[1] : "");
    const ToolRun clam = Clamscan(args);
    const ToolRun tool = Tool(args);
    EXPECT_EQ(ObjectLines(tool.out), ObjectLines(clam.out))
        << name << "\ntool:\n" << tool.out << "clamscan:\n" << clam.out;
    EXPECT_EQ(tool.status, clam.status) << name;
  }
  // The levels' own words, for a few lines clamscan has too.
  const ToolRun never = Tool({"--follow-dir-symlinks=0", "--follow-file-symlinks=0", "tlink", "rootflink"});
  EXPECT_EQ(LinesWith(never.out, ": Symbolic link"),
            (std::vector<std::string>{"rootflink: Symbolic link", "tlink: Symbolic link"}));
  EXPECT_EQ(never.status, 0);
  // "tlink/" names the folder the link leads to: walked even at level 0.
  const std::vector<std::string> slash = {"-r", "--follow-dir-symlinks=0", "tlink/"};
  const ToolRun toolSlash = Tool(slash);
  const ToolRun clamSlash = Clamscan(slash);
  EXPECT_EQ(ObjectLines(toolSlash.out), ObjectLines(clamSlash.out)) << toolSlash.out << clamSlash.out;
  EXPECT_EQ(FoundLines(toolSlash.out), std::vector<std::string>{"tlink/eicar.com: Own.TestFile.UNOFFICIAL FOUND"});
  const ToolRun always = Tool({"-i", "--follow-dir-symlinks=2", "--follow-file-symlinks=2", "tree"});
  EXPECT_EQ(FoundLines(always.out),
            (std::vector<std::string>{"tree/dlink/in.com: Own.TestFile.UNOFFICIAL FOUND",
                                      "tree/eicar.com: Own.TestFile.UNOFFICIAL FOUND",
                                      "tree/flink: Own.TestFile.UNOFFICIAL FOUND"}))
      << always.out;
  // A link that leads nowhere is named as a link at every level (clamscan
  // says nothing of it at level 2).
  fs::create_symlink("nowhere", m_dir / "tree/dangling");
  for (const char* level : {"--follow-dir-symlinks=0", "--follow-dir-symlinks=1", "--follow-dir-symlinks=2"}) {
    const ToolRun run = Tool({level, "--follow-file-symlinks=2", "tree"});
    EXPECT_EQ(LinesWith(run.out, "dangling"), std::vector<std::string>{"tree/dangling: Symbolic link"}) << level;
  }
}

// Following links everywhere never loops: a link to a folder the walk is in
// is named and not followed. What is reached through a link in the tree is
// copied on request but never deleted or moved (clamscan deletes the file
// outside the tree); the files of the tree itself are acted on as always.
TEST_F(ClamscanParityTest, FollowedLinksNeverLoopAndAreOnlyCopied) {
  const std::string virus = TestVirusString();
  Write("tree/eicar.com", virus);
  Write("tree/sub/eicar.com", virus);
  Write("outside/o.com", virus);
  Write("outside/od/in.com", virus);
  fs::create_symlink("..", m_dir / "tree/sub/up");
  fs::create_symlink(".", m_dir / "tree/sub/here");
  fs::create_symlink("../outside/o.com", m_dir / "tree/flink");
  fs::create_symlink("../outside/od", m_dir / "tree/dlink");
  const std::vector<std::string> always = {"--follow-dir-symlinks", "--follow-file-symlinks", "--timeout", "30"};

  std::vector<std::string> args = always;
  for (const char* more : {"-v", "-i", "tree"}) args.push_back(more);
  const ToolRun walked = Tool(args);
  EXPECT_EQ(walked.status, 1) << walked.err;
  EXPECT_EQ(FoundLines(walked.out).size(), 4u) << walked.out;
  for (const char* loop : {"tree/sub/up", "tree/sub/here"}) {
    EXPECT_TRUE(Contains(walked.out, std::string(loop) + ": a link to a folder the walk is in (a loop): not followed SKIPPED\n"))
        << walked.out;
  }
  EXPECT_TRUE(Contains(walked.out, "\nNot processed: 2\n")) << walked.out;

  args = always;
  for (const char* more : {"--remove", "-i", "tree"}) args.push_back(more);
  const ToolRun removed = Tool(args);
  EXPECT_EQ(removed.status, 1) << removed.err;
  EXPECT_FALSE(fs::exists(m_dir / "tree/eicar.com"));
  EXPECT_FALSE(fs::exists(m_dir / "tree/sub/eicar.com"));
  EXPECT_EQ(ReadWholeFile(P("outside/o.com")), virus);
  EXPECT_EQ(ReadWholeFile(P("outside/od/in.com")), virus);
  const std::string why = ": not deleted: reached through a symbolic link: only a copy is made of a file the scan "
                          "followed a link to\n";
  EXPECT_TRUE(Contains(removed.err, "tree/flink" + why)) << removed.err;
  EXPECT_TRUE(Contains(removed.err, "tree/dlink/in.com" + why)) << removed.err;
  EXPECT_TRUE(Contains(removed.out, "\nDeleted: 2\n")) << removed.out;
  EXPECT_TRUE(Contains(removed.out, "\nActions failed: 2\n")) << removed.out;

  args = always;
  for (const char* more : {"--copy=copies", "-i", "tree"}) args.push_back(more);
  const ToolRun copied = Tool(args);
  EXPECT_EQ(copied.status, 1) << copied.err;
  EXPECT_EQ(ReadWholeFile(P("copies/flink")), virus);
  EXPECT_EQ(ReadWholeFile(P("copies/in.com")), virus);
  EXPECT_TRUE(Contains(copied.out, "\nActions failed: 0\n")) << copied.out;
}

// --debug: libclamav's debug messages on standard error, as clamscan's; the
// built-in engine has none, and the tool says so.
TEST_F(ClamscanParityTest, DebugShowsLibclamavsDebugMessages) {
  Write("tree/eicar.com", TestVirusString());
  const ToolRun clam = Clamscan({"--debug", "tree"});
  const ToolRun tool = Tool({"--debug", "tree"});
  EXPECT_TRUE(Contains(clam.err, "LibClamAV debug: ")) << clam.err.substr(0, 500);
  EXPECT_TRUE(Contains(tool.err, "LibClamAV debug: ")) << tool.err.substr(0, 500);
  EXPECT_FALSE(Contains(tool.out, "LibClamAV debug: ")) << tool.out;
  EXPECT_EQ(FoundLines(tool.out), FoundLines(clam.out));
  EXPECT_EQ(tool.status, 1);
  EXPECT_FALSE(Contains(Tool({"tree"}).err, "LibClamAV debug: "));
  EXPECT_FALSE(Contains(Clamscan({"tree"}).err, "LibClamAV debug: "));

  const ToolRun builtIn = Run(QV_TOOL_PATH, {"scan", "--engine", "built-in", "--debug", "tree"}, false);
  EXPECT_EQ(builtIn.status, 1) << builtIn.err;
  EXPECT_TRUE(Contains(builtIn.err, "qvondem-host: --debug: the built-in engine has no debug messages (they are "
                                    "libclamav's)\n"))
      << builtIn.err;
  EXPECT_FALSE(Contains(builtIn.err, "LibClamAV debug: "));
}

// The debug messages name the files scanned; a name cannot reach the terminal
// raw through them: no escape sequence, no bidi control, no stray byte, as in
// every other human-readable line (a line break in a name still breaks the
// message's line: it cannot be told from the message's own end). The tool's
// own lines are unchanged, valid UTF-8 included.
TEST_F(ClamscanParityTest, DebugMessagesShowNamesEscaped) {
  const std::string name = std::string("tree/a\x1b[2Jb\ndebug-line\xff\xe2\x80\xae.com");
  Write(name, TestVirusString());
  const ToolRun tool = Tool({"--debug", "tree", "caf\xc3\xa9-missing"});
  EXPECT_EQ(tool.status, 1) << tool.out;
  EXPECT_TRUE(Contains(tool.err, "LibClamAV debug: ")) << tool.err.substr(0, 500);
  EXPECT_TRUE(Contains(tool.err, "a\\x1b[2Jb\n")) << tool.err;
  // (libclamav itself shows the stray byte 0xff as U+FFFD there.)
  EXPECT_TRUE(Contains(tool.err, "\\xe2\\x80\\xae.com, Type: ")) << tool.err;
  EXPECT_FALSE(Contains(tool.err, "\x1b")) << "a raw escape on standard error";
  EXPECT_FALSE(Contains(tool.err, "\xe2\x80\xae")) << "a raw bidi control";
  EXPECT_FALSE(Contains(tool.err, "\xff")) << "a byte that is not UTF-8";
  EXPECT_TRUE(Contains(tool.err, "qvondem-host: engine libclamav ")) << tool.err.substr(0, 500);
  EXPECT_TRUE(Contains(tool.err, "caf\xc3\xa9-missing: cannot examine: No such file or directory ERROR\n"))
      << "valid UTF-8 is shown as it is";
  EXPECT_EQ(FoundLines(tool.out).size(), 1u) << tool.out;
}

}  // namespace
