// The tool's machine-readable results and output options, through the real
// tool: --json parsed and its keys checked against the run, --sarif checked
// for the structure SARIF 2.1.0 requires and, where the SARIF Multitool is
// installed, by its validator; -i, --quiet and --log.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/ScanSettings.h"
#include "tests/tool/ToolEvents.h"
#include "tools/qvondem-host/CommandLine.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Parsing runs with exceptions off, so a missing, empty or malformed file gives a discarded value
// and a recorded failure instead of a throw here. The caller still gets that value back and goes
// on, which is why tests check its shape before relying on it.
json ReadJson(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  json value = json::parse(in, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << path << " is not JSON";
  return value;
}

// A summary line's number, "Found: 1" -> 1; -1 when missing.
long SummaryNumber(const std::string& out, const std::string& label) {
  // The leading newline ties the label to the start of a line, so the same word inside a path or
  // another line does not count. A label on the very first line of the output would give -1 for
  // the same reason.
  const size_t at = out.find("\n" + label + ": ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the label and the two characters of ": ". For "Found" that is 5 + 3 = 8
  // characters past the match, where the digits begin; stol stops at the end of the line.
  return std::stol(out.substr(at + label.size() + 3));
}

std::string FileUriOf(const std::string& path) {
  std::string uri = path;
  std::replace(uri.begin(), uri.end(), '\\', '/');
  return uri[0] == '/' ? "file://" + uri : "file:///" + uri;
}

// Gives each test the same small tree: two harmless files and one detection below a subfolder. The
// exact counts, byte totals and exit codes in the tests follow from it, so a file added here
// changes them.
class ToolResultsTest : public ToolTestFolder {
 protected:
  void SetUp() override {
    ToolTestFolder::SetUp();
    Write("tree/clean.txt", "clean");
    Write("tree/sub/more.txt", "more");
    m_virus = WriteTestFile("tree/sub/eicar.com");
    // The list lies beside the tree, not in it, so scanning the tree does not count it. Its one
    // path is not created, so a run given this list has exactly one error.
    Write("list.txt", P("missing.txt") + "\n");
  }
  // Only builds the argument list; Run starts the tool. The caller's arguments go last and keep
  // their order, so an option stays next to its value.
  std::vector<std::string> Scan(std::vector<std::string> args) {
    std::vector<std::string> all = {"scan", "--timeout", "60"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  std::string m_virus;
};

// How many scan threads ran: the engine line and the results say it, as
// --threads asked.
TEST_F(ToolResultsTest, TheEngineLineAndTheResultsSayHowManyScanThreadsRan) {
  const struct {
    const char* threads;
    uint32_t ran;
    const char* line;
  } cases[] = {{"1", 1, ", 1 scan thread\n"}, {"2", 2, ", 2 scan threads\n"}, {"5", 5, ", 5 scan threads\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    ToolRun run = Run(Scan({"--threads", c.threads, "--json", P("threads.json"), P("tree")}));
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.find("qvondem-host: engine "), 0u) << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    EXPECT_EQ(ReadJson(P("threads.json"))["engine"]["scanThreads"], c.ran);
  }
}

TEST_F(ToolResultsTest, JsonNamesEveryPartOfTheRun) {
  ToolRun run = Run(Scan({"--json", P("out.json"), "-f", P("list.txt"), P("tree")}));
  ASSERT_EQ(run.status, 1) << run.err;  // a detection wins over the missing path, an error
  json doc = ReadJson(P("out.json"));
  ASSERT_TRUE(doc.is_object());

  EXPECT_EQ(doc["tool"]["name"], "qvondem-host");
  EXPECT_TRUE(std::regex_match(doc["tool"]["version"].get<std::string>(), std::regex("[0-9]+[.][0-9]+[.][0-9]+")));
  // The engine is the one the tool names on standard error when the scan starts.
  const json& engine = doc["engine"];
  ASSERT_TRUE(engine["name"].is_string()) << engine.dump();
  ASSERT_TRUE(engine["signatures"].is_number_unsigned()) << engine.dump();
  EXPECT_GT(engine["signatures"].get<uint32_t>(), 0u);
  EXPECT_TRUE(engine.contains("version"));
  std::string named = engine["name"].get<std::string>();
  if (engine["version"].is_string()) named += " " + engine["version"].get<std::string>();
  const uint32_t signatures = engine["signatures"];
  ASSERT_TRUE(engine["scanThreads"].is_number_unsigned()) << engine.dump();
  const uint32_t threads = engine["scanThreads"];
  EXPECT_EQ(threads, ResolveScanThreads(SCAN_THREADS_PER_PROCESSOR, std::thread::hardware_concurrency()));
  EXPECT_NE(run.err.find("qvondem-host: engine " + named + ", " + std::to_string(signatures) +
                         (signatures == 1 ? " signature, " : " signatures, ") + std::to_string(threads) +
                         (threads == 1 ? " scan thread\n" : " scan threads\n")),
            std::string::npos)
      << run.err;
  const std::regex iso("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z");
  const std::string start = doc["start"], end = doc["end"];
  EXPECT_TRUE(std::regex_match(start, iso)) << start;
  EXPECT_TRUE(std::regex_match(end, iso)) << end;
  EXPECT_LE(start, end);
  EXPECT_EQ(doc["status"], "complete");
  EXPECT_EQ(doc["exitCode"], run.status);

  // The counts are the summary's.
  const json& summary = doc["summary"];
  const struct {
    const char* key;
    const char* label;
  } counts[] = {{"scanned", "Scanned objects"}, {"found", "Found"},       {"errors", "Errors"},
                {"notProcessed", "Not processed"}, {"deleted", "Deleted"}, {"quarantined", "Quarantined"},
                {"actionsFailed", "Actions failed"}};
  for (const auto& c : counts) {
    ASSERT_TRUE(summary.contains(c.key)) << c.key;
    EXPECT_EQ(summary[c.key].get<long>(), SummaryNumber(run.out, c.label)) << c.key << "\n" << run.out;
  }
  EXPECT_EQ(summary["scanned"], 3);
  EXPECT_EQ(summary["found"], 1);
  EXPECT_EQ(summary["errors"], 1);
  EXPECT_EQ(summary["bytes"], 5 + 4 + 68);
  EXPECT_TRUE(summary["seconds"].is_number());

  ASSERT_EQ(doc["detections"].size(), 1u) << doc.dump(2);
  const json& detection = doc["detections"][0];
  EXPECT_EQ(detection, (json{{"path", m_virus}, {"absolutePath", m_virus}, {"name", "EICAR-Test-File"},
                             {"event", "RG_OM_INFECTED"}, {"action", "none"}}));
  ASSERT_EQ(doc["errors"].size(), 1u) << doc.dump(2);
  EXPECT_EQ(doc["errors"][0]["path"], P("missing.txt"));
  EXPECT_EQ(doc["errors"][0]["absolutePath"], P("missing.txt"));
  EXPECT_NE(doc["errors"][0]["reason"].get<std::string>().find("No such file"), std::string::npos);
}

TEST_F(ToolResultsTest, JsonTellsWhatBecameOfEachDetection) {
  struct Case {
    std::vector<std::string> args;
    const char* action;
  };
  const Case cases[] = {
      {{"--answer", "delete"}, "deleted"},
      {{"--answer", "quarantine", "--quarantine-dir", P("q")}, "quarantined"},
  };
  for (const Case& c : cases) {
    // Written anew for each case, since the delete case takes the file away and the quarantine
    // case would then find nothing.
    WriteTestFile("tree/sub/eicar.com");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--json", P("out.json"), P("tree")});
    ToolRun run = Run(Scan(args));
    // A detection that was deleted or quarantined still gives 1, not 0.
    EXPECT_EQ(run.status, 1) << run.err;
    json doc = ReadJson(P("out.json"));
    ASSERT_EQ(doc["detections"].size(), 1u);
    EXPECT_EQ(doc["detections"][0]["action"], c.action);
    EXPECT_EQ(doc["exitCode"], 1);
    EXPECT_TRUE(doc["errors"].empty());
  }
}

// The structure SARIF 2.1.0 requires of what the tool writes, checked by hand.
void ExpectSarifShape(const json& log, const std::string& virus, const std::string& missing) {
  EXPECT_EQ(log["version"], "2.1.0");
  ASSERT_TRUE(log["runs"].is_array());
  ASSERT_EQ(log["runs"].size(), 1u);
  const json& run = log["runs"][0];
  const json& driver = run["tool"]["driver"];
  EXPECT_EQ(driver["name"], "qvondem-host");
  ASSERT_TRUE(driver["rules"].is_array());
  ASSERT_EQ(driver["rules"].size(), 1u);
  EXPECT_EQ(driver["rules"][0]["id"], "EICAR-Test-File");
  ASSERT_TRUE(run["results"].is_array());
  ASSERT_EQ(run["results"].size(), 1u);
  const json& result = run["results"][0];
  EXPECT_EQ(result["ruleId"], "EICAR-Test-File");
  EXPECT_EQ(result["ruleIndex"], 0);
  EXPECT_EQ(result["level"], "error");
  EXPECT_TRUE(result["message"]["text"].is_string());
  EXPECT_EQ(result["locations"][0]["physicalLocation"]["artifactLocation"]["uri"], FileUriOf(virus));
  // The whole file, as SARIF gives a binary file's whole content.
  EXPECT_EQ(result["locations"][0]["physicalLocation"]["region"],
            json({{"byteOffset", 0}, {"byteLength", fs::file_size(fs::u8path(virus))}}));
  ASSERT_EQ(run["invocations"].size(), 1u);
  const json& invocation = run["invocations"][0];
  EXPECT_EQ(invocation["executionSuccessful"], false);
  EXPECT_EQ(invocation["exitCode"], 1);
  ASSERT_EQ(invocation["toolExecutionNotifications"].size(), 1u);
  const json& note = invocation["toolExecutionNotifications"][0];
  EXPECT_EQ(note["level"], "error");
  EXPECT_NE(note["message"]["text"].get<std::string>().find("No such file"), std::string::npos);
  EXPECT_EQ(note["locations"][0]["physicalLocation"]["artifactLocation"]["uri"], FileUriOf(missing));
}

#ifndef _WIN32
// The bytes of a file URI's path, percent-decoded.
std::string DecodedFileUri(const std::string& uri) {
  EXPECT_EQ(uri.rfind("file://", 0), 0u) << uri;
  std::string path;
  for (size_t i = 7; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      path += char(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += uri[i];
    }
  }
  return path;
}

// A name made of backslashes and dots is one name on POSIX: its URI, decoded,
// names that very file, not /etc/shadow.
TEST_F(ToolResultsTest, ASarifUriDecodesToExactlyTheFileItLocates) {
  const std::string virus = WriteTestFile("tree/..\\..\\..\\..\\..\\..\\etc\\shadow");
  ToolRun run = Run(Scan({"--sarif", P("out.sarif"), P("tree")}));
  ASSERT_EQ(run.status, 1) << run.err;
  json results = ReadJson(P("out.sarif"))["runs"][0]["results"];
  ASSERT_EQ(results.size(), 2u) << results.dump();
  bool seen = false;
  for (const json& result : results) {
    const std::string uri = result["locations"][0]["physicalLocation"]["artifactLocation"]["uri"];
    const std::string path = DecodedFileUri(uri);
    if (path != virus) continue;
    seen = true;
    EXPECT_EQ(uri.find('\\'), std::string::npos) << uri;
    EXPECT_TRUE(fs::equivalent(path, virus)) << uri;
    EXPECT_EQ(fs::path(path).lexically_normal(), fs::path(virus)) << "no dot segment in " << uri;
  }
  EXPECT_TRUE(seen) << results.dump();
}
#endif

TEST_F(ToolResultsTest, SarifHasTheShapeOfSarif210) {
  ToolRun run = Run(Scan({"--sarif", P("out.sarif"), "-f", P("list.txt"), P("tree")}));
  ASSERT_EQ(run.status, 1) << run.err;  // a detection wins over the missing path
  ExpectSarifShape(ReadJson(P("out.sarif")), m_virus, P("missing.txt"));

  // A second detection of the same name is a second result of the one rule.
  WriteTestFile("tree/again.com");
  run = Run(Scan({"--sarif", P("out.sarif"), P("tree")}));
  ASSERT_EQ(run.status, 1) << run.err;
  json log = ReadJson(P("out.sarif"));
  EXPECT_EQ(log["runs"][0]["results"].size(), 2u);
  EXPECT_EQ(log["runs"][0]["tool"]["driver"]["rules"].size(), 1u);
  EXPECT_EQ(log["runs"][0]["invocations"][0]["executionSuccessful"], true);

  // A file removed after its detection keeps the region of what was scanned.
  const uintmax_t size = fs::file_size(fs::u8path(m_virus));
  run = Run(Scan({"--remove", "--sarif", P("removed.sarif"), P("tree")}));
  ASSERT_EQ(run.status, 1) << run.err;
  EXPECT_FALSE(fs::exists(fs::u8path(m_virus)));
  log = ReadJson(P("removed.sarif"));
  ASSERT_EQ(log["runs"][0]["results"].size(), 2u);
  for (const json& result : log["runs"][0]["results"]) {
    EXPECT_EQ(result["locations"][0]["physicalLocation"]["region"],
              json({{"byteOffset", 0}, {"byteLength", size}}))
        << result.dump();
    EXPECT_EQ(result["properties"]["action"], "deleted") << result.dump();
  }
}

// The SARIF Multitool's validator, installed by scripts/test from the npm
// registry (QV_SARIF_MULTITOOL names it, or the default place below).
TEST_F(ToolResultsTest, SarifPassesTheSarifValidator) {
#ifdef _WIN32
  GTEST_SKIP() << "the SARIF Multitool run here is the Linux build; the Linux leg validates";
#else
  const char* configured = getenv("QV_SARIF_MULTITOOL");
  std::string validator = configured != nullptr ? configured : QV_SARIF_MULTITOOL_DEFAULT;
  if (!fs::exists(validator)) {
    // Under CI the validator is part of the run: its absence is a failure, not a skip.
    const char* ci = getenv("CI");
    const bool underCi = ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
    if (underCi) FAIL() << "SARIF Multitool not installed at " << validator << " (CI must run this check)";
    GTEST_SKIP() << "SARIF Multitool not installed at " << validator;
  }
  ToolRun run = Run(Scan({"--sarif", P("out.sarif"), "-f", P("list.txt"), P("tree")}));
  ASSERT_EQ(run.status, 1) << run.err;  // a detection wins over the missing path
  // The validator exits 0 whatever it finds: its findings are read from its
  // own SARIF output, where an error is a result of level "error".
  const std::string command = "\"" + validator + "\" validate --output \"" + P("validation.sarif") +
                              "\" \"" + P("out.sarif") + "\" > \"" + P("validation.txt") + "\" 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadWholeFile(P("validation.txt"));
  json findings = ReadJson(P("validation.sarif"));
  ASSERT_TRUE(findings["runs"].is_array()) << ReadWholeFile(P("validation.txt"));
  int errors = 0;
  for (const json& r : findings["runs"][0]["results"]) {
    if (r.value("level", "warning") == "error") ++errors;
  }
  EXPECT_EQ(errors, 0) << ReadWholeFile(P("validation.txt"));
  // With the rules of GitHub's code scanning too: no error and no warning,
  // but the one that asks for the tool's home page when the build was given
  // none (the project has no public address of its own).
  const std::string github = "\"" + validator + "\" validate --rule-kind \"Sarif;Gh\" --output \"" +
                             P("validation-gh.sarif") + "\" \"" + P("out.sarif") + "\" > \"" +
                             P("validation-gh.txt") + "\" 2>&1";
  ASSERT_EQ(std::system(github.c_str()), 0) << ReadWholeFile(P("validation-gh.txt"));
  json githubFindings = ReadJson(P("validation-gh.sarif"));
  ASSERT_TRUE(githubFindings["runs"].is_array()) << ReadWholeFile(P("validation-gh.txt"));
  std::vector<std::string> githubWarnings;
  for (const json& r : githubFindings["runs"][0]["results"]) {
    const std::string level = r.value("level", "warning");
    const std::string rule = r.value("ruleId", "");
    if (level == "note" || level == "none") continue;
    if (level == "warning" && rule == "SARIF2005" && ToolHomePage().empty()) continue;
    githubWarnings.push_back(level + " " + rule);
  }
  EXPECT_EQ(githubWarnings, std::vector<std::string>()) << ReadWholeFile(P("validation-gh.txt"));
  // A log that breaks the schema is caught: the check can fail.
  std::ofstream(fs::u8path(P("broken.sarif"))) << R"({"version":"2.1.0","runs":[{"tool":{}}]})";
  const std::string broken = "\"" + validator + "\" validate --output \"" + P("validation2.sarif") +
                             "\" \"" + P("broken.sarif") + "\" > \"" + P("validation2.txt") + "\" 2>&1";
  ASSERT_EQ(std::system(broken.c_str()), 0);
  json brokenFindings = ReadJson(P("validation2.sarif"));
  int brokenErrors = 0;
  for (const json& r : brokenFindings["runs"][0]["results"]) {
    if (r.value("level", "warning") == "error") ++brokenErrors;
  }
  EXPECT_GT(brokenErrors, 0) << ReadWholeFile(P("validation2.txt"));
#endif
}

TEST_F(ToolResultsTest, InfectedOnlyQuietAndTheLog) {
  // -i: detections, errors and the summary; none of the state lines.
  ToolRun infected = Run(Scan({"-i", "-f", P("list.txt"), P("tree")}));
  EXPECT_EQ(infected.status, 1);  // a detection wins over the missing path
  EXPECT_NE(infected.out.find(m_virus + ": EICAR-Test-File FOUND\n"), std::string::npos) << infected.out;
  EXPECT_EQ(infected.out.find("started"), std::string::npos) << infected.out;
  EXPECT_EQ(infected.out.find("Asking: "), std::string::npos) << infected.out;
  EXPECT_NE(infected.out.find("\nFound: 1\n"), std::string::npos) << infected.out;
  EXPECT_NE(infected.err.find(P("missing.txt") + ": "), std::string::npos) << infected.err;

  // --quiet: errors only, the exit status still tells.
  ToolRun quiet = Run(Scan({"--quiet", "-f", P("list.txt"), P("tree")}));
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_NE(quiet.err.find(P("missing.txt") + ": "), std::string::npos) << quiet.err;
  ToolRun quietFound = Run(Scan({"--quiet", P("tree")}));
  EXPECT_EQ(quietFound.status, 1);
  EXPECT_EQ(quietFound.out, "");

  // -l: every line printed, appended run after run.
  Write("scan.log", "earlier line\n");
  ToolRun first = Run(Scan({"-l", P("scan.log"), "-f", P("list.txt"), P("tree")}));
  ToolRun second = Run(Scan({"--log=" + P("scan.log"), "-i", P("tree/sub")}));
  EXPECT_EQ(second.status, 1);
  const std::string log = ReadWholeFile(P("scan.log"));
  ASSERT_EQ(log.compare(0, 13, "earlier line\n"), 0) << log;
  // The first run's lines (standard output and its error line), then the second's.
  std::string expected = "earlier line\n";
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  };
  std::vector<std::string> logLines = lines(log);
  for (const std::string& line : lines(first.out)) {
    EXPECT_NE(std::find(logLines.begin(), logLines.end(), line), logLines.end()) << line;
  }
  for (const std::string& line : lines(second.out)) {
    EXPECT_NE(std::find(logLines.begin(), logLines.end(), line), logLines.end()) << line;
  }
  EXPECT_NE(log.find(P("missing.txt") + ": "), std::string::npos) << "the error line is logged too";
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'),
            1 + std::count(first.out.begin(), first.out.end(), '\n') + 1 +
                std::count(second.out.begin(), second.out.end(), '\n'))
      << log;
}

TEST_F(ToolResultsTest, AResultsFileThatCannotBeMadeStopsTheRunBeforeScanning) {
  for (const char* option : {"--json", "--sarif", "--log"}) {
    ToolRun run = Run(Scan({option, P("no-such-folder/out"), "--host-log", P("host.jsonl"), P("tree")}));
    EXPECT_EQ(run.status, 2) << option;
    // Exactly one line, the error itself: the line naming the engine, printed when a scan starts,
    // must not have come out yet.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(P("no-such-folder/out")), std::string::npos) << run.err;
    // The host log was asked for with a path that could be made, so its absence shows that the run
    // stopped before opening it. All three options share the name, so one that did create it would
    // fail the later ones too.
    EXPECT_FALSE(fs::exists(fs::u8path(P("host.jsonl")))) << option;
    EXPECT_TRUE(fs::exists(fs::u8path(m_virus)));
  }
}

// On every system: a results file or log named at a folder is refused before
// anything is scanned, and results replace the file they name without writing
// into another name of the same file (a hard link to it).
TEST_F(ToolResultsTest, ResultsGoToTheirOwnFileAndNeverIntoAFolderOrAnotherName) {
  fs::create_directories(fs::u8path(P("a-folder")));
  const struct {
    const char* option;
    const char* what;
  } outputs[] = {{"--json", "JSON results"}, {"--sarif", "SARIF results"}, {"--host-log", "host log"},
                 {"--log", "log"}};
  for (const auto& output : outputs) {
    ToolRun run = Run(Scan({output.option, P("a-folder"), P("tree")}));
    EXPECT_EQ(run.status, 2) << output.option;
    EXPECT_EQ(run.err, std::string("qvondem-host: cannot create the ") + output.what + " " + P("a-folder") +
                           ": a folder, not a regular file\n");
    EXPECT_EQ(run.out, "") << output.option;
    EXPECT_TRUE(fs::exists(fs::u8path(m_virus)));
  }
  Write("other", "another name of the results file\n");
  std::error_code ec;
  fs::create_hard_link(fs::u8path(P("other")), fs::u8path(P("out.json")), ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  ToolRun run = Run(Scan({"--json", P("out.json"), P("tree")}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(ReadWholeFile(P("other")), "another name of the results file\n");
  EXPECT_TRUE(ReadJson(P("out.json")).is_object());
}

}  // namespace
