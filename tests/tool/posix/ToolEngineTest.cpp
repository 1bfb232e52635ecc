// qvondem-host with the libclamav engine, run as a process through the
// component: the same threats found as clamscan finds on the same corpus and
// database, every engine outcome's event in the report at both report levels,
// a database the engine refuses, and a many-threaded scan whose every event
// reaches the report, the host and the statistics.
#include <stdlib.h>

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

#include "protocol/ScanMessages.h"
#include "protocol/ScanText.h"
#include "scanner/engines/Signatures.h"
#include "journal/JrnReader.h"
#include "tests/scanner/ScanCorpus.h"
#include "tests/support/UnreadableFile.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

// Keeps each line ending in " FOUND" as a multiset, so the order in which threads or programs
// print lines doesn't matter while a line printed twice still counts twice. The size test comes
// first because the subtraction after it would wrap on a shorter line; a line of nothing but the
// suffix is left out.
std::multiset<std::string> FoundLines(const std::string& out) {
  std::multiset<std::string> found;
  std::istringstream lines(out);
  std::string line;
  const std::string suffix = " FOUND";
  while (std::getline(lines, line)) {
    if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.insert(line);
    }
  }
  return found;
}

// The lines come out in sorted order with repeats kept, so two outputs compare equal exactly when
// their multisets do, and a failed comparison prints both lists readably.
std::string Joined(const std::multiset<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Reads the first four bytes as a little-endian number: 67 00 00 00 (hex) gives 103. A field that
// is too short gives 0xFFFFFFFF instead of a read past its end. Each byte is widened before its
// shift, so the top byte never lands in the sign bit of an int.
uint32_t U32(const std::vector<uint8_t>& field) {
  if (field.size() < 4) return 0xFFFFFFFFu;
  return uint32_t(field[0]) | uint32_t(field[1]) << 8 | uint32_t(field[2]) << 16 |
         uint32_t(field[3]) << 24;
}

// Decodes little-endian UTF-16 up to the first zero unit or the end of the field: 41 00 42 00 00
// 00 gives "AB". The loop condition needs a whole pair, so an odd last byte is ignored.
std::string Text(const std::vector<uint8_t>& field) {
  std::u16string text;
  for (size_t i = 0; i + 1 < field.size(); i += 2) {
    char16_t c = char16_t(field[i] | field[i + 1] << 8);
    if (c == 0) break;
    text.push_back(c);
  }
  return Utf16ToUtf8(text);
}

// Each test gets its own folder with a freshly made corpus under "made". Tests put their further
// files beside the corpus, not in it, because the expected numbers of threats count what the
// corpus holds.
class ToolEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-tool-engine-" + std::to_string(random()));
    fs::create_directories(m_dir);
    std::string error;
    // A skip here keeps the test body from running, so the tests may rely on m_made being filled
    // in. TearDown still runs and removes whatever was made.
    if (!MakeScanCorpus(m_dir / "made", m_made, error)) GTEST_SKIP() << error;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code doesn't throw, so a folder that cannot be removed doesn't
    // fail the test.
    fs::remove_all(m_dir, ec);
  }
  ToolRun Tool(std::vector<std::string> args) { return RunTool(args, m_dir.string()); }
  // clamscan, or empty when it is not installed.
  static std::string Clamscan() {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      fs::path path = fs::path(folder) / "clamscan";
      if (fs::exists(path)) return path.string();
    }
    return std::string();
  }
  // Call it only when Clamscan() found a program, since the command line starts with that path.
  // Both paths are quoted for the shell, while the options go in as they are. The two output
  // streams go to separate files in the test's folder, which each call overwrites, so they are
  // read back before returning.
  ToolRun RunClamscan(const std::vector<std::string>& options) {
    std::string command = Clamscan() + " --no-summary -r -d '" + m_made.database.string() + "'";
    for (const std::string& option : options) command += " " + option;
    command += " '" + m_made.corpus.string() + "' > '" + (m_dir / "clamscan.out").string() +
               "' 2> '" + (m_dir / "clamscan.err").string() + "'";
    ToolRun run;
    const int raw = system(command.c_str());
    // The exit code means something only after a normal exit; anything else gives -1, which equals
    // no status the tests expect.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadWholeFile((m_dir / "clamscan.out").string());
    run.err = ReadWholeFile((m_dir / "clamscan.err").string());
    return run;
  }

  fs::path m_dir;
  ScanCorpus m_made;
};

TEST_F(ToolEngineTest, TheThreatsFoundAreThoseClamscanFinds) {
  if (Clamscan().empty()) GTEST_SKIP() << "clamscan is not installed (Debian package clamav)";
  // The same option text goes to both programs, so an entry here must be spelled in a way both
  // accept.
  const std::vector<std::vector<std::string>> variants = {{}, {"--alert-encrypted"}, {"--allmatch"}};
  for (const std::vector<std::string>& options : variants) {
    std::vector<std::string> args = {"scan", "--database", m_made.database.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(m_made.corpus.string());
    ToolRun ours = Tool(args);
    ToolRun theirs = RunClamscan(options);
    const std::string variant = options.empty() ? "defaults" : options[0];
    EXPECT_EQ(ours.status, 1) << variant << "\n" << ours.out << ours.err;
    EXPECT_EQ(theirs.status, 1) << variant << "\n" << theirs.out << theirs.err;
    const std::multiset<std::string> found = FoundLines(ours.out);
    // Equal text means the same paths, the same threat names and the same number of repeats,
    // whatever order each program printed them in.
    EXPECT_EQ(Joined(found), Joined(FoundLines(theirs.out))) << variant;
    // The corpus's threats are there, with the names of the database.
    const size_t expected = options.empty() || options[0] == "--allmatch" ? 6 : 8;
    // The comparison above would also pass if both programs missed the same threats, so the number
    // is fixed too: 6 lines by default and with --allmatch, 8 with --alert-encrypted. A change to
    // the corpus or its database must be carried over here.
    EXPECT_EQ(found.size(), expected) << variant << "\n" << Joined(found);
    EXPECT_EQ(found.count((m_made.corpus / "archives/nested.tar.gz").string() +
                          ": QV.Test.Pattern.UNOFFICIAL FOUND"),
              1u);
    EXPECT_EQ(found.count((m_made.corpus / "hashed.dat").string() + ": QV.Test.Hash.UNOFFICIAL FOUND"),
              1u);
  }
}

// With --all-match a file may hold two detections: the JSON results count it
// once, as the summary does, and what became of the file is what became of
// each of its detections.
TEST_F(ToolEngineTest, AllMatchResultsCountAndActAsTheSummaryDoes) {
  const fs::path tree = m_dir / "two-names";
  fs::create_directories(tree);
  // The two hex patterns are the bytes of QVFIRSTPATT and QVSEC0ND (with a zero), matched in any
  // type of file at any offset. So both.txt matches both signatures, one.txt only the first and
  // clean.txt neither.
  std::ofstream(m_dir / "two.ndb") << "QV.First:0:*:" << "5156464952535450415454" << "\n"
                                   << "QV.Second:0:*:" << "5156534543304e44" << "\n";
  std::ofstream(tree / "both.txt") << "words QVFIRSTPATT and QVSEC0ND too\n";
  std::ofstream(tree / "one.txt") << "only QVFIRSTPATT\n";
  std::ofstream(tree / "clean.txt") << "nothing\n";
  const fs::path json = m_dir / "results.json";
  ToolRun run = Tool({"scan", "--database", (m_dir / "two.ndb").string(), "--all-match", "--answer", "delete",
                      "--json", json.string(), tree.string()});
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  // The summary counts files, not detections: both.txt and one.txt make 2. The newlines around the
  // text tie it to a whole line, so 21 or 12 would not match.
  EXPECT_NE(run.out.find("\nFound: 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nDeleted: 2\n"), std::string::npos) << run.out;
  // There is one line for each detection: two for both.txt and one for one.txt.
  EXPECT_EQ(FoundLines(run.out).size(), 3u) << run.out;

  const nlohmann::json results = nlohmann::json::parse(ReadWholeFile(json.string()));
  EXPECT_EQ(results["summary"]["found"], 2) << results.dump();
  EXPECT_EQ(results["summary"]["deleted"], 2) << results.dump();
  ASSERT_EQ(results["detections"].size(), 3u) << results.dump();
  // Both entries of both.txt must say "deleted", although the file can be deleted only once: the
  // second detection takes over the outcome of the first.
  for (const nlohmann::json& detection : results["detections"]) {
    EXPECT_EQ(detection["action"], "deleted") << detection.dump();
  }
  EXPECT_FALSE(fs::exists(tree / "both.txt"));
  EXPECT_FALSE(fs::exists(tree / "one.txt"));
  EXPECT_TRUE(fs::exists(tree / "clean.txt"));
}

TEST_F(ToolEngineTest, OneStderrLineNamesTheEngineAndItsSignatureCount) {
  ToolRun run = Tool({"scan", "--database", m_made.database.string(), "--threads", "3",
                      (m_made.corpus / "clean").string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // 32 is the length of the expected start, whose last character is the first digit of the
  // engine's version. The length must change with the text, or the comparison can no longer
  // succeed.
  EXPECT_EQ(run.err.compare(0, 32, "qvondem-host: engine libclamav 1"), 0) << run.err;
  // The two threes have different sources: the first is the number of signatures in the corpus's
  // database, the second is the value given to --threads.
  EXPECT_NE(run.err.find(", 3 signatures, 3 scan threads\n"), std::string::npos) << run.err;
  // Exactly one newline means that a clean scan writes nothing else to standard error.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST_F(ToolEngineTest, ADatabaseTheEngineCannotUseStopsTheToolBeforeAnythingIsScanned) {
  const fs::path bad = m_dir / "bad.ndb";
  std::ofstream(bad) << "Broken:0:*:not-hex-at-all\n";
  const fs::path empty = m_dir / "empty-db";
  fs::create_directories(empty);
  // Three ways for loading to fail: a file whose pattern is not hex, a path that does not exist,
  // and a folder with no database in it. The reasons are fragments of the engine's own messages,
  // so they depend on its wording.
  const struct {
    fs::path database;
    const char* reason;
  } cases[] = {
      {bad, "Malformed database"},
      {m_dir / "missing.ndb", "No such file or directory"},
      {empty, "No supported database files"},
  };
  for (const auto& c : cases) {
    ToolRun run = Tool({"scan", "--database", c.database.string(), m_made.corpus.string()});
    // The corpus holds threats, so a scan that went ahead would end with status 1 and print FOUND
    // lines. Status 2 with no such line and no running state shows that it never began.
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_TRUE(FoundLines(run.out).empty()) << run.out;
    EXPECT_EQ(run.out.find("TS_RUNNING"), std::string::npos) << run.out;
    // One line, naming the file and the engine's reason.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.compare(0, 14, "qvondem-host: "), 0) << run.err;
    EXPECT_NE(run.err.find(c.database.string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
}

// What the report holds for each event code: record type and one path's detail.
struct Reported {
  // A set, so that a test can require every record of a code to have one and the same type, not
  // just that the expected type occurs.
  std::map<uint32_t, std::set<int32_t>> types;       // code -> record types seen
  std::map<std::string, std::set<uint32_t>> codes;   // path -> codes
  std::map<uint32_t, std::set<std::string>> details; // code -> field 5 texts
};

// Reads the whole report into lookups by code and by path. It uses EXPECT because the ASSERT
// macros need a function returning void. A record without exactly six fields fails the test and is
// skipped, which keeps the indexes 1, 3 and 5 below valid.
Reported ReadReport(const fs::path& file) {
  Reported reported;
  JrnReader reader;
  EXPECT_TRUE(reader.Open(file.string().c_str())) << reader.Error();
  for (const JrnRecord& record : reader.Records()) {
    EXPECT_EQ(record.fields.size(), 6u);
    if (record.fields.size() != 6) continue;
    const uint32_t code = U32(record.fields[1]);
    reported.types[code].insert(record.type);
    reported.codes[Text(record.fields[3])].insert(code);
    reported.details[code].insert(Text(record.fields[5]));
  }
  return reported;
}

TEST_F(ToolEngineTest, EveryEngineOutcomeIsReportedAtBothReportLevels) {
  // Beyond the corpus: a file past libclamav's size limit (sparse, nothing
  // written) and a file whose reads fail.
  const fs::path huge = m_dir / "huge.bin";
  { std::ofstream out(huge, std::ios::binary); }
  // Resizing needs an existing file, hence the empty one made and closed just before. Extending it
  // to 200 MiB writes no data.
  fs::resize_file(huge, 200ull << 20);
  const std::string mem = UnreadableSystemFile();
  // Where the system offers no such file, the processing error is left out of the checks at both
  // levels, and the other events are still tested.
  const bool haveMem = !mem.empty();

  // code -> the row's level bits (1: every level, 3: report level 0 only).
  const std::map<uint32_t, int> events = {
      {SCAN_EV_INFECTED, 1},          {SCAN_EV_SUSPICION, 1},
      {SCAN_EV_PASSWORD_PROTECTED, 1}, {SCAN_EV_ENCRYPTED, 3},
      {SCAN_EV_ARCHIVE, 3},           {SCAN_EV_CORRUPTED, 3},
      {SCAN_EV_NOT_PROCESSED, 3},     {SCAN_EV_SKIPPED_BY_MINSIZE, 3},
      {SCAN_EV_PROCESSING_ERROR, 1},  {SCAN_EV_OK, 3},
  };
  for (const char* level : {"0", "1"}) {
    const fs::path report = m_dir / (std::string("report-") + level + ".jrn");
    std::vector<std::string> args = {"scan", "--database", m_made.database.string(),
                                     "--alert-encrypted", "--report", report.string(),
                                     "--report-level", level, m_made.corpus.string(), huge.string()};
    if (haveMem) args.push_back(mem);
    ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;  // a detection wins over the unreadable file
    const Reported reported = ReadReport(report);
    for (const auto& event : events) {
      const uint32_t code = event.first;
      if (code == SCAN_EV_PROCESSING_ERROR && !haveMem) continue;
      // A row marked 1 must be in both reports, a row marked 3 only in the one at level 0.
      // SCAN_EV_OK, for example, is required at level 0 and must be absent at level 1.
      const bool written = event.second == 1 || std::string(level) == "0";
      const auto it = reported.types.find(code);
      if (!written) {
        EXPECT_TRUE(it == reported.types.end()) << "code " << code << " at level " << level;
        continue;
      }
      ASSERT_TRUE(it != reported.types.end()) << "code " << code << " at level " << level;
      // The record type depends on the level as well as on the event. At level 1 every record
      // expected is of type 1. At level 0 a row marked 1 has type 3 and a row marked 3 has type 1:
      // SCAN_EV_INFECTED gives 3 there and SCAN_EV_OK gives 1.
      const int32_t type = std::string(level) == "1" ? 1 : (event.second == 1 ? 3 : 1);
      EXPECT_EQ(it->second, std::set<int32_t>{type}) << "code " << code << " at level " << level;
    }
    // Only level 0 writes all these codes, so the checks that tie a code to its file are made
    // there.
    if (std::string(level) == "0") {
      // Looks the path up without inserting it, so a file that the report never names gives false
      // and a plain test failure.
      auto has = [&](const fs::path& path, uint32_t code) {
        auto it = reported.codes.find(path.string());
        return it != reported.codes.end() && it->second.count(code) != 0;
      };
      EXPECT_TRUE(has(m_made.corpus / "archives/locked.zip", SCAN_EV_PASSWORD_PROTECTED));
      EXPECT_TRUE(has(m_made.corpus / "docs/locked.pdf", SCAN_EV_ENCRYPTED));
      EXPECT_TRUE(has(m_made.corpus / "docs/suspicious.txt", SCAN_EV_SUSPICION));
      EXPECT_TRUE(has(m_made.corpus / "archives/truncated.zip", SCAN_EV_CORRUPTED));
      EXPECT_TRUE(has(m_made.corpus / "archives/deep.zip", SCAN_EV_NOT_PROCESSED));
      // A file over the size limit is reported under this code too, despite its name; the detail
      // checked further down names the limit that was passed.
      EXPECT_TRUE(has(huge, SCAN_EV_SKIPPED_BY_MINSIZE));
      if (haveMem) {
        EXPECT_TRUE(has(mem, SCAN_EV_PROCESSING_ERROR));
      }
      // The members, with their ancestors, are in the archive records.
      const std::set<std::string>& members = reported.details.at(SCAN_EV_ARCHIVE);
      // A member's path runs through each container, joined with slashes: eicar.com is in
      // member.zip, which is in the folder inner of the outer archive. The lookup just above
      // cannot throw, because the loop over the events has already required an archive record.
      EXPECT_EQ(members.count("inner/member.zip/eicar.com"), 1u);
      EXPECT_EQ(members.count("[POSIX_TAR]"), 1u);
      EXPECT_EQ(reported.details.at(SCAN_EV_SKIPPED_BY_MINSIZE).count(
                    "Heuristics.Limits.Exceeded.MaxFileSize"),
                1u);
    }
  }
}

// Each kind of outcome is counted where the README says: a file whose reads
// fail is an error (not "not processed") in the summary and in the results, a
// skipped file is not processed, and each count matches the objects listed.
TEST_F(ToolEngineTest, AReadErrorCountsAsAnErrorAndASkippedFileAsNotProcessed) {
  const std::string mem = UnreadableSystemFile();
  if (mem.empty()) GTEST_SKIP() << "no system file here whose reads fail";
  const fs::path huge = m_dir / "huge.bin";
  { std::ofstream out(huge, std::ios::binary); }
  fs::resize_file(huge, 200ull << 20);
  const fs::path clean = m_made.corpus / "clean";
  const fs::path json = m_dir / "counts.json";
  ToolRun run = Tool({"scan", "--database", m_made.database.string(), "--json", json.string(),
                      clean.string(), huge.string(), mem});
  // With no detection in these files the read error decides the status. The same kind of file
  // beside a detection leaves it at 1, as the report test above expects.
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("\nFound: 0\nErrors: 1\nNot processed: 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(mem + ": "), std::string::npos) << run.err;
  const nlohmann::json results = nlohmann::json::parse(ReadWholeFile(json.string()));
  EXPECT_EQ(results["summary"]["errors"], 1) << results.dump(2);
  EXPECT_EQ(results["summary"]["notProcessed"], 1) << results.dump(2);
  EXPECT_EQ(results["summary"]["found"], 0) << results.dump(2);
  // This must stop the test on failure, since the next line reads the first element.
  ASSERT_EQ(results["errors"].size(), 1u) << results.dump(2);
  EXPECT_EQ(results["errors"][0]["path"], mem) << results.dump(2);
}

// Many threads, many objects, questions answered: what the host is sent,
// what the report holds and what the statistics count all add up.
TEST_F(ToolEngineTest, UnderManyThreadsEveryEventReachesTheReportTheHostAndTheCounts) {
  const int files = 400;
  const std::string marker = "QV-SUSPICIOUS-MARKER";
  int threats = 0;
  for (int i = 0; i < files; ++i) {
    // The remainder spreads the files over 13 folders, d0 to d12; the names f0 to f399 are unique
    // even without the folder.
    const fs::path path = m_dir / "load" / ("d" + std::to_string(i % 13)) / ("f" + std::to_string(i));
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    // The multiplication and the remainder come before the addition, so sizes run from 50 to below
    // 9050 bytes: file 0 has 50, file 243 has 9041 and file 244 drops back to 78.
    out << std::string(size_t(50 + i * 37 % 9000), 'a');
    // Every fourth file from 1 to 397 gets the test string, which makes 100 threats and leaves 300
    // clean files.
    if (i % 4 == 1) {
      out << TestVirusString();
      ++threats;
    }
  }
  const fs::path report = m_dir / "load.jrn";
  const fs::path log = m_dir / "host.jsonl";
  ToolRun run = Tool({"scan", "--database", m_made.database.string(), "--threads", "8",
                      "--report", report.string(), "--report-level", "0", "--host-log", log.string(),
                      "--forward", "RG_OM_STARTSCANOBJECT,RG_OM_OK", (m_dir / "load").string()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(FoundLines(run.out).size(), size_t(threats));
  EXPECT_NE(run.out.find("\nScanned objects: " + std::to_string(files) + "\nFound: " +
                         std::to_string(threats) + "\n"),
            std::string::npos)
      << run.out;

  // The host got every forwarded event and every question.
  std::map<long, int> commands;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // The log has one JSON object to a line, and only those of kind "command" are counted. The
    // code is taken from the text: 7 is the length of the key with its quotes and colon, and the
    // conversion stops at the first character that is not a digit.
    if (line.find("\"kind\":\"command\"") == std::string::npos) continue;
    const size_t at = line.find("\"code\":");
    if (at != std::string::npos) ++commands[std::stol(line.substr(at + 7))];
  }
  // Exact numbers catch an event sent twice as well as one lost between the threads: 400 starts,
  // 300 clean results and 100 detections. Detections are not in the --forward list, yet they reach
  // the host.
  EXPECT_EQ(commands[SCAN_EV_START_SCAN_OBJECT], files);
  EXPECT_EQ(commands[SCAN_EV_OK], files - threats);
  EXPECT_EQ(commands[SCAN_EV_INFECTED], threats);
  EXPECT_EQ(commands[0x1001], threats);  // ODS_DELETEDIALOG, one per threat
  // A code that never occurred reads as 0, because indexing the map inserts a zero.
  EXPECT_EQ(commands[0x1000], 0);        // libclamav cannot disinfect: never asked

  // The report holds a record for each of them.
  JrnReader reader;
  ASSERT_TRUE(reader.Open(report.string().c_str())) << reader.Error();
  std::map<uint32_t, int> records;
  std::set<std::string> paths;
  for (const JrnRecord& record : reader.Records()) {
    ASSERT_EQ(record.fields.size(), 6u);
    ++records[U32(record.fields[1])];
    paths.insert(Text(record.fields[3]));
  }
  EXPECT_TRUE(reader.Damage().empty());
  EXPECT_EQ(records[SCAN_EV_OK], files - threats);
  EXPECT_EQ(records[SCAN_EV_INFECTED], threats);
  // The set holds each path once, so 400 means that every file is named and that no record carries
  // an empty or foreign path.
  EXPECT_EQ(paths.size(), size_t(files));
}

}  // namespace

namespace {

// Forwarded, the members of a container reach the host with their paths, as
// they reach a report at level 0; the other findings are the same either way.
TEST_F(ToolEngineTest, MembersAreNamedWhenTheyAreForwarded) {
  const fs::path nested = m_made.corpus / "archives/nested.tar.gz";
  // The start of the line the tool prints for a forwarded archive event; a member's path completes
  // it.
  const std::string prefix = "event RG_OM_ARCHIVE (107) " + nested.string() + ": ";
  const std::vector<std::string> members = {"[POSIX_TAR]", "inner/member.zip", "inner/member.zip/readme.txt",
                                            "inner/member.zip/eicar.com"};
  for (bool forwarded : {true, false}) {
    std::vector<std::string> args = {"scan", "--database", m_made.database.string(), "--threads", "1"};
    if (forwarded) args.insert(args.end(), {"--forward", "RG_OM_ARCHIVE"});
    args.push_back(nested.string());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // The detection itself must be printed in both rounds, so leaving out --forward costs only the
    // member lines.
    EXPECT_NE(run.out.find(nested.string() + ": QV.Test.Pattern.UNOFFICIAL FOUND\n"), std::string::npos)
        << run.out;
    for (const std::string& member : members) {
      // One comparison covers both rounds: each member line must be there when forwarded and
      // absent when not. The newline at the end matters, since without it "inner/member.zip" would
      // also match the line of "inner/member.zip/readme.txt".
      EXPECT_EQ(run.out.find(prefix + member + "\n") != std::string::npos, forwarded) << member << "\n" << run.out;
    }
  }
}

}  // namespace
