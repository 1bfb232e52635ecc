// qvondem-host run as a process against the built component and stand-ins:
// exit statuses, the host log, forwarded events, questions and their effect,
// the report read back, and the trace file.
#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ScanMessages.h"
#include "protocol/ScanText.h"
#include "scanner/engines/Signatures.h"
#include "tests/tool/ToolProcess.h"
#include "tools/qvondem-host/Json.h"

namespace fs = std::filesystem;

namespace {

// One line of the host log, as ReadHostLog fills it in. A code or size of -1 means that the line
// had no such key, so it can't be mistaken for a logged 0.
struct LogLine {
  std::string kind;
  long code = -1;
  long size = -1;
  std::vector<uint8_t> bytes;
};

// Finds a key by searching the text for its quoted name and colon, with no full JSON parse. For
// {"kind":"status","code":6}, "kind" gives status without its quotes and "code" gives 6. A missing
// key gives an empty string, which ReadHostLog relies on to keep its defaults.
std::string Value(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  size_t at = line.find(marker);
  if (at == std::string::npos) return std::string();
  at += marker.size();
  if (line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  // A bare value such as a number runs up to the next comma or the closing brace, so it must not
  // be followed by spaces that matter to the caller.
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

// Turns each pair of hex digits into one byte: "0a1f" gives 10 and 31. An empty string gives no
// bytes, and a last digit without a partner is dropped.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Reads the log as one JSON object per line, in file order. A log that can't be opened gives an
// empty vector and not a failure here, so callers must check for lines they expect.
std::vector<LogLine> ReadHostLog(const std::string& path) {
  std::vector<LogLine> lines;
  std::ifstream in(fs::u8path(path));
  std::string text;
  while (std::getline(in, text)) {
    LogLine line;
    line.kind = Value(text, "kind");
    std::string code = Value(text, "code");
    if (!code.empty()) line.code = std::stol(code);
    std::string size = Value(text, "size");
    if (!size.empty()) line.size = std::stol(size);
    line.bytes = FromHex(Value(text, "hex"));
    // The braces show that the line was written whole. These are EXPECTs, so a bad line fails the
    // test but the remaining lines are still read.
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    lines.push_back(line);
  }
  return lines;
}

// Keeps the order and the repeats of the status codes, so that a test can compare the whole
// sequence of states and not just the last one.
std::vector<long> States(const std::vector<LogLine>& log) {
  std::vector<long> states;
  for (const LogLine& line : log) {
    if (line.kind == "status") states.push_back(line.code);
  }
  return states;
}

// The tool's human output with line ends as "\n" (Windows writes "\r\n").
std::string Lines(std::string text) {
  // remove only shifts the kept characters forward and returns the new end; erase then cuts off
  // what is left over.
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The codes carried by "status" lines. The type is long so that they compare directly with
// LogLine::code and with what States returns.
enum : long { STARTING = 6, RUNNING = 1, DONE = 2, ABORTED = 4, PAUSED = 5, STOPING = 7 };

// Gives each test its own folder under the system's temporary directory, and the helpers to fill
// it and to run the tool on it. Tests share no files, so they can run side by side.
class HostToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // Two random numbers make it unlikely that tests running at the same time, or leftovers of an
    // earlier run, share a folder name.
    m_dir = fs::temp_directory_path() / ("qv-tool-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    // The overload with an error code doesn't throw, so a file that can't be removed leaves litter
    // behind but doesn't fail the test.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // Gives the full path as UTF-8 with the platform's own separators. The tests search the tool's
  // output for this very string, so "infected/eicar.com" has to become a backslash path on
  // Windows.
  std::string P(const std::string& relative) const { return (m_dir / fs::u8path(relative)).make_preferred().u8string(); }

  // Creates the parent folders as needed and returns the path in the form P gives.
  std::string Write(const std::string& relative, const std::string& content) {
    fs::path path = m_dir / fs::u8path(relative);
    fs::create_directories(path.parent_path());
    // Binary mode keeps the content byte for byte. The stream is a temporary, so the file is
    // flushed and closed at the end of this statement, before any tool run opens it.
    std::ofstream(path, std::ios::binary) << content;
    return P(relative);
  }

  // A folder of `clean` clean files and, when asked, one test-virus file.
  std::string Sample(const std::string& name, int clean, bool virus) {
    for (int i = 0; i < clean; ++i) Write(name + "/clean" + std::to_string(i) + ".txt", "clean file " + std::to_string(i));
    if (virus) Write(name + "/eicar.com", TestVirusString());
    return P(name);
  }

  // Puts --timeout 60 straight after the command word, so {"scan", X} becomes {"scan",
  // "--timeout", "60", X}. Other commands, such as report, go through unchanged.
  ToolRun Run(std::vector<std::string> args) {
    if (!args.empty() && args[0] == "scan") args.insert(args.begin() + 1, {"--timeout", "60"});
    return RunTool(args, m_dir.u8string());
  }

  // Set in SetUp, so it is not usable when test parameters are built. It is also handed to RunTool
  // with every run.
  fs::path m_dir;
};

// Status 0 stands for a complete scan without threats and 1 for a scan that found some. The
// bad-argument tests below cover status 2.
TEST_F(HostToolTest, ExitStatusTellsWhetherThreatsWereFound) {
  std::string clean = Sample("clean", 3, false);
  std::string infected = Sample("infected", 2, true);
  ToolRun nothing = Run({"scan", clean});
  nothing.out = Lines(nothing.out);
  EXPECT_EQ(nothing.status, 0) << nothing.out << nothing.err;
  // The leading newline ties the match to the start of a line, and the single string requires the
  // three totals to follow one another directly.
  EXPECT_NE(nothing.out.find("\nScanned objects: 3\nFound: 0\nErrors: 0\n"), std::string::npos)
      << nothing.out;
  EXPECT_NE(nothing.out.find("\nResult: complete\n"), std::string::npos) << nothing.out;
  EXPECT_EQ(nothing.out.find(" FOUND"), std::string::npos) << nothing.out;
  ToolRun threats = Run({"scan", infected});
  threats.out = Lines(threats.out);
  EXPECT_EQ(threats.status, 1) << threats.out << threats.err;
  // Three objects are the two clean files and the test-virus file; the folder itself is not
  // counted.
  EXPECT_NE(threats.out.find("\nScanned objects: 3\nFound: 1\n"), std::string::npos) << threats.out;
  EXPECT_NE(threats.out.find("\n" + P("infected/eicar.com") + ": EICAR-Test-File FOUND\n"),
            std::string::npos)
      << threats.out;
}

// A command line that must be refused, with a piece of text that the error message must contain.
struct BadCase {
  const char* name;
  std::vector<std::string> args;
  const char* errorPart;
};

class HostToolBadArguments : public HostToolTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(HostToolBadArguments, OneClearLineOnStandardErrorAndStatusTwo) {
  Write("folder/a.txt", "a");
  Write("not-a-report.jrn", "this is not a journal at all");
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) {
    // The parameters are built before the test folder exists, so they write "DIR/" where its path
    // belongs. "DIR/folder" becomes P("folder"); arguments without the prefix stay as they are.
    args.push_back(arg.compare(0, 4, "DIR/") == 0 ? P(arg.substr(4)) : arg);
  }
  // Calls RunTool directly, since Run would add --timeout and the tool would no longer get exactly
  // the arguments of the case.
  ToolRun run = RunTool(args, m_dir.u8string());
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  // One newline in all means one finished line: neither an empty error output nor a usage text
  // after the message passes.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(GetParam().errorPart), std::string::npos) << run.err;
}

// The last argument names each test after its case, so the names must be unique and hold only
// characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Errors, HostToolBadArguments,
    ::testing::Values(
        BadCase{"UnknownCommand", {"frobnicate"}, "unknown command"},
        BadCase{"MissingPath", {"scan", "DIR/no-such-thing"}, "no such file or folder"},
        BadCase{"NoPath", {"scan"}, "no PATH"},
        BadCase{"BadOption", {"scan", "--answer", "burn", "DIR/folder"}, "--answer"},
        BadCase{"UnloadableComponent", {"scan", "--component", "DIR/none.so", "DIR/folder"}, "cannot load the component"},
        BadCase{"MissingReport", {"report", "DIR/none.jrn"}, "cannot read the report"},
        BadCase{"NotAReport", {"report", "DIR/not-a-report.jrn"}, "cannot read the report"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST_F(HostToolTest, HostLogHoldsTheStatesOfACompleteScanAndItsStatistics) {
  std::string folder = Sample("s", 3, false);
  ToolRun run = Run({"scan", "--host-log", P("host.jsonl"), folder});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<LogLine> log = ReadHostLog(P("host.jsonl"));
  EXPECT_EQ(States(log), (std::vector<long>{STARTING, RUNNING, DONE}));
  // Statistics come before the end; the last is final and counts the files.
  const LogLine* last = nullptr;
  // Each match overwrites the one before, so the pointer ends at the last statistics line. It
  // points into log, which must not change while it is in use.
  for (const LogLine& line : log) {
    if (line.kind == "statistics") last = &line;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->size, long(SCAN_STATISTICS_SIZE));
  ScanStatistics stats;
  // Stops the test when decoding fails, because the checks below would otherwise read a structure
  // that was not filled in.
  ASSERT_TRUE(DecodeScanStatistics(last->bytes.data(), last->bytes.size(), stats));
  EXPECT_EQ(stats.objects, 3u);
  // Masks out the one flag of interest, so other flags may be set without failing the test.
  EXPECT_EQ(stats.flags & SCAN_STAT_FINAL, uint32_t(SCAN_STAT_FINAL));
  EXPECT_EQ(log.back().kind, "status");
}

TEST_F(HostToolTest, StoppedScanReportsStopingThenAborted) {
  // Six files leave four unscanned after the stop at two, so the scan can't simply finish before
  // the stop takes effect.
  std::string folder = Sample("s", 6, false);
  ToolRun run = Run({"scan", "--host-log", P("host.jsonl"), "--stop-after-objects", "2", folder});
  run.out = Lines(run.out);
  // A scan that did not complete has not shown that nothing is there.
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.out.find("\nResult: aborted (stopped after 2 objects)\n"), std::string::npos) << run.out;
  std::vector<LogLine> log = ReadHostLog(P("host.jsonl"));
  EXPECT_EQ(States(log), (std::vector<long>{STARTING, RUNNING, STOPING, ABORTED}));
  long begun = 0;
  for (const LogLine& line : log) {
    // Counts the objects that were begun. Exactly two shows that the stop takes hold before a
    // third object starts, not merely that two were completed.
    if (line.kind == "command" && line.code == SCAN_EV_START_SCAN_OBJECT) ++begun;
  }
  EXPECT_EQ(begun, 2);
}

TEST_F(HostToolTest, PausedScanReportsPausedThenRunningAndCompletes) {
  std::string folder = Sample("s", 3, false);
  ToolRun run = Run({"scan", "--host-log", P("host.jsonl"), "--pause-after-objects", "1", folder});
  EXPECT_EQ(run.status, 0) << run.err;
  // RUNNING appears twice: once at the start and once after the pause. The scan must resume
  // without further input and still end with DONE.
  EXPECT_EQ(States(ReadHostLog(P("host.jsonl"))),
            (std::vector<long>{STARTING, RUNNING, PAUSED, RUNNING, DONE}));
}

TEST_F(HostToolTest, ForwardedEventsReachTheHostByteForByte) {
  std::string virus = Write("one/eicar.com", TestVirusString());
  ToolRun run = Run({"scan", "--host-log", P("host.jsonl"), "--forward", "RG_OM_INFECTED", P("one")});
  ASSERT_EQ(run.status, 1) << run.err;

  // Builds the expected bytes with the protocol's own encoder, so the test compares what the host
  // received with a complete event and not just with its code.
  ScanEventRecord expected;
  expected.code = SCAN_EV_INFECTED;
  expected.param1 = 1;  // the first object
  expected.param2 = 1;  // the first detection
  ScanEventItem object{SCAN_ITEM_OBJECT, SCAN_OBJECT_FILE, true, Utf8ToUtf16(virus)};
  ScanEventItem code{SCAN_ITEM_EVENT, SCAN_EV_INFECTED, false, u""};
  ScanEventItem detail{SCAN_ITEM_DETAIL, 1, true, u"EICAR-Test-File"};
  expected.items = {object, code, detail};
  std::vector<uint8_t> event = EncodeScanEvent(expected);
  // A command is the code, the length of the event and then the event itself. The two 32-bit
  // numbers in front are the 8 bytes added to the size below.
  ScanByteWriter command;
  command.U32(SCAN_EV_INFECTED);
  command.U32(uint32_t(event.size()));
  command.Bytes(event.data(), event.size());

  std::vector<const LogLine*> forwarded;
  std::vector<LogLine> log = ReadHostLog(P("host.jsonl"));
  for (const LogLine& line : log) {
    // In these logs, commands below 0x1000 are forwarded events and those from 0x1000 up are
    // questions, which --forward does not select.
    if (line.kind == "command" && line.code < 0x1000) forwarded.push_back(&line);
  }
  ASSERT_EQ(forwarded.size(), 1u) << "only the listed code is forwarded";
  EXPECT_EQ(forwarded[0]->size, long(event.size() + 8));
  EXPECT_EQ(forwarded[0]->bytes, command.Result());
  EXPECT_NE(run.out.find("event RG_OM_INFECTED"), std::string::npos) << run.out;
}

// One answer to the questions, and what must follow from it: the event, the exit status and the
// line printed about the file.
struct ActionCase {
  const char* name;
  const char* answer;
  const char* quarantine;  // the quarantine folder under the test folder; null for none
  uint32_t outcome;        // the event that follows the questions
  int status;              // a failed action is a failure
  const char* line;        // what the tool says of the file, after its path
  bool onStderr;
};

class HostToolAnswers : public HostToolTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(HostToolAnswers, TheAnswerDecidesWhatBecomesOfTheTestFile) {
  const ActionCase& c = GetParam();
  std::string virus = Write("in/eicar.com", TestVirusString());
  // --forward takes a list of numbers here, where the test above gives an event name.
  std::vector<std::string> args = {"scan", "--host-log", P("host.jsonl"), "--answer", c.answer,
                                   "--forward", "112,113,116,120"};
  // A regular file where the quarantine folder's parent should be: the
  // folder cannot be made.
  Write("blocker", "not a folder");
  // Without a folder the option is left out altogether, not passed with an empty value.
  if (c.quarantine != nullptr) {
    args.push_back("--quarantine-dir");
    args.push_back(P(c.quarantine));
  }
  args.push_back(P("in"));
  ToolRun run = Run(args);
  EXPECT_EQ(run.status, c.status) << run.err;
  // The message must follow the path of the file directly. A failed action is looked for on
  // standard error, a successful one on standard output.
  EXPECT_NE((c.onStderr ? run.err : run.out).find(virus + ": " + c.line), std::string::npos)
      << run.out << run.err;

  std::vector<LogLine> log = ReadHostLog(P("host.jsonl"));
  std::vector<long> requests, forwarded;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind == "command" && log[i].code >= 0x1000) {
      requests.push_back(log[i].code);
      // Each question is answered at once with the chosen action.
      ASSERT_LT(i + 1, log.size());
      EXPECT_EQ(log[i + 1].kind, "reply");
      EXPECT_EQ(log[i + 1].size, 16);
      // The 16 bytes are two 32-bit numbers and a payload of 8 bytes. The first number is skipped,
      // the second is the payload's length, and the payload opens with the magic number.
      ScanByteReader reply(log[i + 1].bytes.data(), log[i + 1].bytes.size());
      reply.U32();
      EXPECT_EQ(reply.U32(), 8u);
      ScanByteReader answer = reply;
      EXPECT_EQ(answer.U32(), uint32_t(SCAN_ANSWER_MAGIC));
    }
    if (log[i].kind == "command" && log[i].code < 0x1000) forwarded.push_back(log[i].code);
  }
  // An answer other than skip leads to both questions, in this order. The skip test below sees
  // only one.
  EXPECT_EQ(requests, (std::vector<long>{0x1000, 0x1001}));
  // The detection always reaches the host (it prints it), then the outcome.
  EXPECT_EQ(forwarded, (std::vector<long>{SCAN_EV_INFECTED, long(c.outcome)}));
  // When the action failed, the file must still be in its place; after a deletion or a move to
  // quarantine it must be gone.
  const bool stays = c.outcome == SCAN_EV_NOT_QUARANTINED || c.outcome == SCAN_EV_CANT_BE_DELETED;
  EXPECT_EQ(fs::exists(fs::u8path(virus)), stays);
  if (c.outcome == SCAN_EV_QUARANTINED) {
    // The file keeps its name in the quarantine folder, and its content is unchanged.
    EXPECT_EQ(ReadWholeFile(P("quarantine/eicar.com")), TestVirusString());
  }
}

// In the last case "blocker" is a regular file, so creating "blocker/quarantine" has to fail. The
// status is still 1, as the threat was found.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostToolAnswers,
    ::testing::Values(ActionCase{"Delete", "delete", nullptr, SCAN_EV_DELETED, 1, "Removed.", false},
                      ActionCase{"Quarantine", "quarantine", "quarantine", SCAN_EV_QUARANTINED, 1,
                                 "moved to '", false},
                      ActionCase{"QuarantineFolderCannotBeMade", "quarantine", "blocker/quarantine",
                                 SCAN_EV_NOT_QUARANTINED, 1,
                                 "not quarantined: cannot create quarantine folder", true}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.name); });

// No --answer is given, so this also fixes skip as the default. Skipping the first question ends
// the matter: no second one is asked, and the file stays.
TEST_F(HostToolTest, SkipAnswersTheFirstQuestionAndLeavesTheFile) {
  std::string virus = Write("in/eicar.com", TestVirusString());
  ToolRun run = Run({"scan", "--host-log", P("host.jsonl"), P("in")});
  EXPECT_EQ(run.status, 1) << run.err;
  long questions = 0;
  for (const LogLine& line : ReadHostLog(P("host.jsonl"))) {
    if (line.kind == "command" && line.code >= 0x1000) ++questions;
  }
  EXPECT_EQ(questions, 1);
  EXPECT_TRUE(fs::exists(fs::u8path(virus)));
  EXPECT_NE(run.out.find("Asking: disinfect "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(answer: skip)"), std::string::npos) << run.out;
}

// A report level and the exact JSON that the report must then give.
struct LevelCase {
  const char* name;
  const char* level;
  const char* expected;  // %C the clean file, %V the virus, as JSON strings
};

class HostToolReport : public HostToolTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(HostToolReport, ReportJsonHoldsWhatTheLevelAdmits) {
  // Two roots and one scan thread, so that the order of the records is known.
  std::string clean = Write("clean.txt", "clean");
  std::string virus = Write("eicar.com", TestVirusString());
  ToolRun scan = Run({"scan", "--threads", "1", "--report", P("report.jrn"), "--report-level",
                      GetParam().level, clean, virus});
  ASSERT_EQ(scan.status, 1) << scan.err;

  ToolRun report = Run({"report", P("report.jrn"), "--json"});
  ASSERT_EQ(report.status, 0) << report.err;
  std::string expected = GetParam().expected;
  // The paths are known only at run time, so the placeholders are filled in here. JsonString adds
  // the quotes and escapes, which matters for Windows backslashes.
  for (;;) {
    size_t at = expected.find("%C");
    if (at == std::string::npos) break;
    expected.replace(at, 2, JsonString(clean));
  }
  for (;;) {
    size_t at = expected.find("%V");
    if (at == std::string::npos) break;
    expected.replace(at, 2, JsonString(virus));
  }
  // Compares the whole output, so an extra record, another key order or different spacing fails
  // the test.
  EXPECT_EQ(report.out, expected);

  ToolRun table = Run({"report", P("report.jrn")});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("RG_OM_INFECTED"), std::string::npos) << table.out;
}

// At level 1 the clean file has no record, yet the infected one is still object 2: objects are
// numbered as they are scanned, not as they are reported. Its recordType is 1 when it is the first
// record and 3 when it follows the clean one.
INSTANTIATE_TEST_SUITE_P(
    Levels, HostToolReport,
    ::testing::Values(
        LevelCase{"LevelOneThreatsOnly", "1",
                  "[\n  {\"recordType\":1,\"object\":2,\"eventCode\":104,\"eventName\":\"RG_OM_INFECTED\","
                  "\"objectKind\":\"file\",\"path\":%V,\"value\":1,\"detail\":\"EICAR-Test-File\"}\n]\n"},
        LevelCase{"LevelZeroAlsoCleanObjects", "0",
                  "[\n  {\"recordType\":1,\"object\":1,\"eventCode\":103,\"eventName\":\"RG_OM_OK\","
                  "\"objectKind\":\"file\",\"path\":%C,\"value\":0,\"detail\":null},\n"
                  "  {\"recordType\":3,\"object\":2,\"eventCode\":104,\"eventName\":\"RG_OM_INFECTED\","
                  "\"objectKind\":\"file\",\"path\":%V,\"value\":1,\"detail\":\"EICAR-Test-File\"}\n]\n"}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// The parameter is the number of scans that write to the same report.
class HostToolRuns : public HostToolTest, public ::testing::WithParamInterface<int> {};

// Scans with eight threads appending to one report: the table marks exactly
// one run per scan, in order, each before its own records, and guesses none.
TEST_P(HostToolRuns, ReportMarksOneRunPerScan) {
  const int scans = GetParam();
  std::string folder = Sample("s", 40, true);
  for (int i = 0; i < scans; ++i) {
    ToolRun scan = Run({"scan", "--threads", "8", "--report", P("report.jrn"), "--report-level",
                        "0", folder});
    ASSERT_EQ(scan.status, 1) << scan.err;
  }
  ToolRun table = Run({"report", P("report.jrn")});
  ASSERT_EQ(table.status, 0) << table.err;
  table.out = Lines(table.out);
  std::vector<std::string> marks;
  std::vector<size_t> recordsAfter;
  // The condition finds the next line end and stores it in nl, and the step moves past it. Text
  // after the last newline is not looked at.
  for (size_t start = 0, nl; (nl = table.out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string line = table.out.substr(start, nl - start);
    if (line.compare(0, 3, "---") == 0) {
      marks.push_back(line);
      recordsAfter.push_back(0);
    } else if (line.find(folder) != std::string::npos) {
      // Must come before the count below, as back() on an empty vector is undefined. Lines with
      // neither a mark nor the folder's path are passed over.
      ASSERT_FALSE(marks.empty()) << "a record before the first run mark:\n" << table.out;
      ++recordsAfter.back();
    }
  }
  // Has to stop the test on a mismatch, since the loop below indexes both vectors up to scans.
  ASSERT_EQ(marks.size(), size_t(scans)) << table.out;
  for (int i = 0; i < scans; ++i) {
    EXPECT_EQ(marks[i], "--- run " + std::to_string(i + 1) + " ---");
    // Each run's records: the 41 objects of the folder (and the folder itself).
    EXPECT_GE(recordsAfter[i], 41u) << table.out;
    // Every run scans the same folder, so the counts must agree. A record placed under the wrong
    // run's mark would make one count larger and the other smaller.
    EXPECT_EQ(recordsAfter[i], recordsAfter[0]) << table.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Scans, HostToolRuns, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives the names "1Scan" and "2Scans".
                           return std::to_string(info.param) + (info.param == 1 ? "Scan" : "Scans");
                         });

TEST_F(HostToolTest, TraceFileHoldsTheBannerAndAtLevelFiveEveryEvent) {
  std::string folder = Sample("s", 1, true);
  ToolRun five = Run({"scan", "--trace-file", P("trace5.log"), "--trace-level", "5", folder});
  ASSERT_EQ(five.status, 1) << five.err;
  std::string trace = ReadWholeFile(P("trace5.log"));
  EXPECT_NE(trace.find("START_SESSION"), std::string::npos) << trace;
  EXPECT_NE(trace.find("SYSTEM_INFO"), std::string::npos);
  EXPECT_NE(trace.find("Component init started. Server name \"qvondem-host\""), std::string::npos);
  EXPECT_NE(trace.find("Redaraz event \"RG_OM_INFECTED\" started."), std::string::npos);
  EXPECT_NE(trace.find("Redaraz event \"RG_TM_TASK_FINISHED\" finished."), std::string::npos);
  EXPECT_NE(trace.find("Redaraz request \"ODS_DISINFECTDIALOG\"."), std::string::npos);

  // Scans the same folder again. The first run gave no --answer, so the test-virus file is still
  // there and the status is 1 once more.
  ToolRun one = Run({"scan", "--trace-file", P("trace1.log"), "--trace-level", "1", folder});
  ASSERT_EQ(one.status, 1) << one.err;
  std::string quiet = ReadWholeFile(P("trace1.log"));
  EXPECT_NE(quiet.find("START_SESSION"), std::string::npos);
  EXPECT_NE(quiet.find("Redaraz task started."), std::string::npos);
  // Level 1 keeps the session and task lines checked above but drops the lines for single events,
  // which level 5 writes.
  EXPECT_EQ(quiet.find("Redaraz event"), std::string::npos);
}

}  // namespace
