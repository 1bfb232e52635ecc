// The host tool's own pieces: the settings blob it hands to Start, its command
// line, event names, JSON text and the report formats.
#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"
#include "journal/JrnReader.h"
#include "tools/qvondem-host/CommandLine.h"
#include "tests/support/ExpectedEventNames.h"
#include "tools/qvondem-host/EventNames.h"
#include "tools/qvondem-host/Json.h"
#include "tools/qvondem-host/ReportFormat.h"
#include "protocol/SettingsBlob.h"

namespace {

// Reads four bytes, lowest first. It doesn't check bounds, so callers must know that at + 4 lies
// within the vector.
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// Holds a copy of the chunk's bytes, so it stays valid when the blob it came from is gone, as with
// a blob passed as a temporary.
struct Chunk {
  uint32_t id;
  std::vector<uint8_t> data;
};

// Walks the blob as a reader of the format does: from offset 16, bounded by
// the total size at offset 8, up to and including the chunk of id 0.
std::vector<Chunk> Chunks(const std::vector<uint8_t>& blob) {
  std::vector<Chunk> chunks;
  // Taken from the header and not from blob.size(), so that a wrong total changes what the tests
  // find.
  const size_t total = Word(blob, 8);
  size_t at = 16;
  while (at + 8 <= total) {
    Chunk c{Word(blob, at), {}};
    size_t size = Word(blob, at + 4);
    // Records the broken size; the check after it leaves the loop before the copy would run past
    // the end.
    EXPECT_LE(at + 8 + size, total);
    if (at + 8 + size > total) break;
    // The casts give the iterators a signed offset, which is the kind they are moved by.
    c.data.assign(blob.begin() + long(at + 8), blob.begin() + long(at + 8 + size));
    chunks.push_back(c);
    // Tested after the push, so the terminator is in the result and tests can check that it is
    // there and empty.
    if (c.id == 0) break;
    at += 8 + size;
  }
  return chunks;
}

// Returns the first chunk with the id, or null. The pointer leads into the vector passed in, so
// that vector must stay alive and unchanged while it is used; the callers keep it in a variable
// for this reason.
const Chunk* Find(const std::vector<Chunk>& chunks, uint32_t id) {
  for (const Chunk& c : chunks) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// One chunk from each of the builder's four ways of adding data, then the layout checked twice:
// word by word at fixed offsets and through the walk.
TEST(SettingsBlob, HeaderTotalSizeChunksAndTerminator) {
  SettingsBlobBuilder builder;
  builder.AddString(1006, "r.jrn");
  builder.AddU32(1008, 5);
  builder.AddU32List(1009, {104, 113});
  builder.Add(1005, {9, 8, 7});
  std::vector<uint8_t> blob = builder.Build();

  // 16 bytes of header and 8 of terminator are the least a blob can have. Ending the test here
  // keeps the reads below inside the vector.
  ASSERT_GE(blob.size(), 24u);
  EXPECT_EQ(Word(blob, 0), uint32_t(SETTINGS_BLOB_MAGIC));
  // The total counts header and terminator as well: 16 + 14 + 12 + 16 + 11 + 8 = 77 bytes for
  // these four chunks.
  EXPECT_EQ(Word(blob, 8), blob.size());
  // The count in the header leaves out the terminator, so it is 4 here although the walk below
  // returns 5 chunks.
  EXPECT_EQ(Word(blob, 12), 4u);
  // The first chunk sits at offset 16; the last 8 bytes are the id-0 chunk.
  EXPECT_EQ(Word(blob, 16), 1006u);
  EXPECT_EQ(Word(blob, blob.size() - 8), 0u);
  EXPECT_EQ(Word(blob, blob.size() - 4), 0u);

  std::vector<Chunk> chunks = Chunks(blob);
  ASSERT_EQ(chunks.size(), 5u);
  // A string is stored with its closing zero, so five characters take six bytes. Numbers are 32
  // bits with the lowest byte first, and a list is its numbers in a row with no count before them.
  EXPECT_EQ(chunks[0].data, (std::vector<uint8_t>{'r', '.', 'j', 'r', 'n', 0}));
  EXPECT_EQ(chunks[1].data, (std::vector<uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(chunks[2].data, (std::vector<uint8_t>{104, 0, 0, 0, 113, 0, 0, 0}));
  EXPECT_EQ(chunks[3].data, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(chunks[4].id, 0u);
  EXPECT_TRUE(chunks[4].data.empty());
}

TEST(SettingsBlob, EmptyBlobIsHeaderAndTerminator) {
  // With no chunks the total is 16 + 8 = 24, and a reader meets the terminator at once.
  std::vector<uint8_t> blob = SettingsBlobBuilder().Build();
  ASSERT_EQ(blob.size(), 24u);
  EXPECT_EQ(Word(blob, 8), 24u);
  EXPECT_EQ(Word(blob, 12), 0u);
}

TEST(ScanSettingsBlob, CarriesEachOptionInItsChunk) {
  // Filled by hand and not by the parser, so a failure here points at the building of the blob.
  ScanOptions options;
  options.paths = {"relative/folder", "/abs/file.txt"};
  options.reportFile = "report.jrn";
  // Level 0 is a valid choice, so a separate field has to say that a level was given. Without it
  // the level chunk would be left out.
  options.hasReportLevel = true;
  options.reportLevel = 0;
  options.forward = {104, 112};
  options.quarantineDir = "/q";
  options.objectDelayMs = 3;
  options.recurse = false;
  std::vector<Chunk> chunks = Chunks(BuildScanSettingsBlob(options));

  const Chunk* scan = Find(chunks, SETTINGS_CHUNK_SCAN);
  // Find gives null for a missing chunk; stopping here keeps the next lines from following it.
  ASSERT_NE(scan, nullptr);
  ScanSettings settings;
  ASSERT_TRUE(DecodeScanSettings(scan->data.data(), scan->data.size(), settings));
  ASSERT_EQ(settings.roots.size(), 2u);
  // The relative root was resolved while the blob was built. Only a part of the path is searched
  // for below, since the rest depends on where the test runs.
  EXPECT_TRUE(std::filesystem::u8path(settings.roots[0]).is_absolute());
  EXPECT_NE(settings.roots[0].find("folder"), std::string::npos);
  EXPECT_EQ(settings.flags & SCAN_FLAG_RECURSE, 0u);
  EXPECT_EQ(settings.objectDelayMs, 3u);

  const Chunk* report = Find(chunks, SETTINGS_CHUNK_REPORT_FILE);
  ASSERT_NE(report, nullptr);
  // Length 11 takes in the literal's closing zero after the 10 characters of the name, as the
  // chunk stores it too.
  EXPECT_EQ(std::string(report->data.begin(), report->data.end()), std::string("report.jrn", 11));
  const Chunk* level = Find(chunks, SETTINGS_CHUNK_REPORT_LEVEL);
  ASSERT_NE(level, nullptr);
  // A level of 0 is still written out in full, as four zero bytes.
  EXPECT_EQ(level->data, (std::vector<uint8_t>{0, 0, 0, 0}));
  const Chunk* forward = Find(chunks, SETTINGS_CHUNK_FORWARD);
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(forward->data, (std::vector<uint8_t>{104, 0, 0, 0, 112, 0, 0, 0}));
}

TEST(ScanSettingsBlob, OptionalChunksAreLeftOutAndObjectCountsForwardObjectStarts) {
  ScanOptions options;
  options.paths = {"/x"};
  // Only a path is set, so the scan chunk must stand without the report and forward chunks. A
  // missing chunk, not an empty one, is how the blob says that nothing was chosen.
  std::vector<Chunk> plain = Chunks(BuildScanSettingsBlob(options));
  EXPECT_NE(Find(plain, SETTINGS_CHUNK_SCAN), nullptr);
  EXPECT_EQ(Find(plain, SETTINGS_CHUNK_REPORT_FILE), nullptr);
  EXPECT_EQ(Find(plain, SETTINGS_CHUNK_REPORT_LEVEL), nullptr);
  EXPECT_EQ(Find(plain, SETTINGS_CHUNK_FORWARD), nullptr);

  // No event is asked for in options.forward, yet a limit on objects brings in a forward chunk
  // with code 101 alone.
  options.stopAfterObjects = 2;
  std::vector<Chunk> counted = Chunks(BuildScanSettingsBlob(options));
  const Chunk* forward = Find(counted, SETTINGS_CHUNK_FORWARD);
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(forward->data, (std::vector<uint8_t>{101, 0, 0, 0}));
}

// name becomes part of the test's name, so it must be unique within the table and made of letters
// and digits, as googletest requires.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  const char* errorPart;  // ok == false: a part of the error line
};

// Empty: it only ties the parameter type to TEST_P, and each row runs as a test of its own.
class ScanCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ScanCommandLineTest, AcceptsValidAndExplainsInvalidArguments) {
  const ParseCase& c = GetParam();
  ScanOptions options;
  std::string error;
  // The error goes with the failure message, which helps when a row that should parse is refused.
  EXPECT_EQ(ParseScanOptions(c.args, options, error), c.ok) << error;
  if (!c.ok) {
    // Looks for a part of the message, so a row can pin down the whole line or just the word that
    // matters.
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

// Ranges are tried at their edges: trace level 5 passes and 6 doesn't, and 4294967296, which is
// 2^32, must not wrap round to 0. A forward code needs no name, so 134 passes, but 999 and 0x0b,
// which is 11, are unknown. After "--" even "--report" is a path. Quarantine as the answer needs
// its folder.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ScanCommandLineTest,
    ::testing::Values(
        ParseCase{"OnePath", {"dir"}, true, ""},
        ParseCase{"AllOptions",
                  {"--report", "r", "--report-level", "0", "--forward", "104,RG_OM_DELETED",
                   "--trace-file", "t", "--trace-level=5", "--answer", "quarantine",
                   "--quarantine-dir", "q", "--host-log", "h", "--component", "c", "a", "b"},
                  true, ""},
        ParseCase{"NoPath", {"--answer", "skip"}, false, "no PATH"},
        ParseCase{"UnknownOption", {"--frobnicate", "x"}, false, "unknown option --frobnicate"},
        ParseCase{"MissingValue", {"x", "--report"}, false, "needs a value"},
        ParseCase{"BadAnswer", {"--answer", "burn", "x"}, false, "skip, delete or quarantine"},
        ParseCase{"BadLevel", {"--report-level", "high", "x"}, false, "option --report-level: expected 0 or 1, not high"},
        ParseCase{"LevelTooBig", {"--trace-level", "4294967296", "x"}, false,
                  "option --trace-level: expected 0 to 5, not 4294967296"},
        ParseCase{"BadForwardName", {"--forward", "104,RG_OM_NOPE", "x"}, false, "RG_OM_NOPE"},
        ParseCase{"EmptyForwardItem", {"--forward", "104,", "x"}, false, "--forward"},
        ParseCase{"ZeroTimeout", {"--timeout", "0", "x"}, false, "--timeout"},
        ParseCase{"DashDashEndsOptions", {"--", "--report"}, true, ""},
        ParseCase{"EmptyValueAfterEquals", {"--report=", "x"}, false, "option --report needs a value"},
        ParseCase{"EmptyValue", {"--host-log", "", "x"}, false, "option --host-log needs a value"},
        ParseCase{"QuarantineWithoutFolder", {"--answer", "quarantine", "x"}, false,
                  "option --answer: quarantine needs --quarantine-dir"},
        ParseCase{"TraceLevelFive", {"--trace-level", "5", "x"}, true, ""},
        ParseCase{"TraceLevelSix", {"--trace-level", "6", "x"}, false, "option --trace-level: expected 0 to 5, not 6"},
        ParseCase{"ReportLevelTwo", {"--report-level", "2", "x"}, false,
                  "option --report-level: expected 0 or 1, not 2"},
        ParseCase{"ForwardUnnamedObjectEvent", {"--forward", "134", "x"}, true, ""},
        ParseCase{"ForwardUnknownCode", {"--forward", "104,999", "x"}, false,
                  "option --forward: unknown event code: 999"},
        ParseCase{"ForwardCodeBetweenGroups", {"--forward", "0x0b", "x"}, false,
                  "option --forward: unknown event code: 0x0b"},
        ParseCase{"HelpNeedsNoPath", {"--help"}, true, ""},
        ParseCase{"ShortHelp", {"-h"}, true, ""},
        ParseCase{"VersionNeedsNoPath", {"--version"}, true, ""},
        ParseCase{"UnknownShortOption", {"-Z", "x"}, false, "unknown option -Z"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ScanCommandLine, TakesEveryValue) {
  ScanOptions o;
  std::string error;
  ASSERT_TRUE(ParseScanOptions({"--report", "r.jrn", "--report-level", "0", "--forward",
                                "RG_OM_INFECTED,0x71", "--trace-level", "5", "--answer", "delete",
                                "--stop-after-objects", "3", "p1", "p2"},
                               o, error));
  EXPECT_EQ(o.reportFile, "r.jrn");
  // Set only because the option was given; the value 0 alone couldn't show that.
  EXPECT_TRUE(o.hasReportLevel);
  EXPECT_EQ(o.reportLevel, 0u);
  // Names and numbers mix in one list and keep their order: 0x71 is 7 * 16 + 1 = 113.
  EXPECT_EQ(o.forward, (std::vector<uint32_t>{104, 113}));
  EXPECT_TRUE(o.hasTraceLevel);
  EXPECT_EQ(o.traceLevel, 5u);
  EXPECT_EQ(o.answer, uint32_t(SCAN_ACTION_DELETE));
  EXPECT_EQ(o.stopAfterObjects, 3u);
  EXPECT_EQ(o.paths, (std::vector<std::string>{"p1", "p2"}));
}

// Two rules for repeats: a single value is replaced by the later one, while event lists are
// joined.
TEST(ScanCommandLine, RepeatedOptionsLastWinsAndForwardListsAddUp) {
  ScanOptions o;
  std::string error;
  // Options and paths may alternate. "--" ends the options, so "-p3" is kept as a path in spite of
  // its dash.
  ASSERT_TRUE(ParseScanOptions({"--report", "a.jrn", "--forward", "104", "p1", "--report=b.jrn",
                                "--forward=RG_OM_DELETED,113", "--no-recurse", "p2", "--", "-p3"},
                               o, error))
      << error;
  EXPECT_EQ(o.reportFile, "b.jrn");
  // 104 comes from the first --forward, 112 and 113 from the second, in the order given.
  EXPECT_EQ(o.forward, (std::vector<uint32_t>{104, 112, 113}));
  EXPECT_FALSE(o.recurse);
  EXPECT_EQ(o.paths, (std::vector<std::string>{"p1", "p2", "-p3"}));
  // Checked before the next call so that help turning true there is known to come from --help.
  // That call also shows that help needs no path.
  EXPECT_FALSE(o.help);
  EXPECT_TRUE(ParseScanOptions({"--help"}, o, error));
  EXPECT_TRUE(o.help);
}

TEST(ScanCommandLine, SizesTakeSuffixesAndRefuseTheRest) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  // Suffixes multiply by powers of 1024 in either case. UINT64_MAX is the largest size and one
  // more is refused. The product is guarded too: 17179869183G is 2^64 - 2^30 and fits, one G more
  // doesn't. Nothing may stand before the digits or after the single suffix letter.
  const Case cases[] = {
      {"0", true, 0},
      {"100", true, 100},
      {"1k", true, 1024},
      {"4K", true, 4096},
      {"3M", true, 3u << 20},
      {"2g", true, 2ull << 30},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"17179869184G", false, 0},  // 2^34 GiB is 2^64 bytes
      {"17179869183G", true, 17179869183ull << 30},
      {"", false, 0},
      {"K", false, 0},
      {"-1", false, 0},
      {"10KB", false, 0},
      {"1.5M", false, 0},
      {" 10", false, 0},
      {"10T", false, 0},
  };
  for (const Case& c : cases) {
    // A value that no row expects, so that a call which succeeds without storing its result is
    // noticed. After a refusal the value isn't looked at.
    uint64_t bytes = 12345;
    EXPECT_EQ(ParseSize(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(ScanSettingsBlob, WalkFiltersTravelInTheScanChunkAndDecodeAgain) {
  ScanOptions options;
  // paths and listedPaths end up in one list of roots, which is why two are expected below.
  options.paths = {"/a"};
  options.listedPaths = {"/b"};
  options.excludes = {"x$", "y"};
  options.excludeFolders = {"^/tmp"};
  options.includes = {"[.]exe$"};
  // Does not fit in 32 bits, so it comes back whole only if the record carries a 64-bit value.
  options.maxFileSize = 1ull << 33;
  options.maxScanSize = 7;
  options.crossFileSystems = false;
  std::vector<Chunk> chunks = Chunks(BuildScanSettingsBlob(options));
  const Chunk* scan = Find(chunks, SETTINGS_CHUNK_SCAN);
  ASSERT_NE(scan, nullptr);
  ScanSettings settings;
  ASSERT_TRUE(DecodeScanSettings(scan->data.data(), scan->data.size(), settings));
  EXPECT_EQ(settings.roots.size(), 2u);
  EXPECT_EQ(settings.excludes, options.excludes);
  EXPECT_EQ(settings.excludeFolders, options.excludeFolders);
  EXPECT_EQ(settings.includes, options.includes);
  EXPECT_EQ(settings.maxFileSize, 1ull << 33);
  EXPECT_EQ(settings.maxScanSize, 7u);
  // Not crossing file systems sets the first flag. The second is set although the test leaves its
  // option alone, so skipping system folders is on by default.
  EXPECT_EQ(settings.walkFlags, uint32_t(SCAN_WALK_ONE_FILE_SYSTEM | SCAN_WALK_SKIP_SYSTEM_FOLDERS));

  // Settings without the optional records (an older host) decode to no filters;
  // a record cut short or an unknown tag are told apart.
  ScanSettings plain;
  // Encoded bytes of the plainest settings; each of the cases below is a copy with one record
  // added at the end.
  plain.roots = {"/r"};
  std::vector<uint8_t> bytes = EncodeScanSettings(plain);
  ScanSettings decoded;
  ASSERT_TRUE(DecodeScanSettings(bytes.data(), bytes.size(), decoded));
  EXPECT_TRUE(decoded.excludes.empty());
  EXPECT_EQ(decoded.walkFlags, 0u);
  std::vector<uint8_t> unknown = bytes;
  // A whole record under tag 0x63 with two bytes of data. Its tag means nothing to the decoder,
  // but its size is right, so it is passed over and decoding succeeds.
  for (uint8_t b : {0x63, 0, 0, 0, 2, 0, 0, 0, 9, 9}) unknown.push_back(b);
  EXPECT_TRUE(DecodeScanSettings(unknown.data(), unknown.size(), decoded));
  std::vector<uint8_t> cut = bytes;
  // Here the size promises more than the data holds, so the record can't be read.
  for (uint8_t b : {19, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3}) cut.push_back(b);  // 8 bytes said, 3 there
  EXPECT_FALSE(DecodeScanSettings(cut.data(), cut.size(), decoded));
  std::vector<uint8_t> shortValue = bytes;
  // Size and data agree this time, but two bytes can't fill the 64-bit value that tag 19 stands
  // for. It is a separate check from the one for cut data.
  for (uint8_t b : {19, 0, 0, 0, 2, 0, 0, 0, 1, 2}) shortValue.push_back(b);  // a 64-bit value in 2 bytes
  EXPECT_FALSE(DecodeScanSettings(shortValue.data(), shortValue.size(), decoded));
}

TEST(ReportCommandLine, FileAndFormat) {
  ReportOptions o;
  std::string error;
  ASSERT_TRUE(ParseReportOptions({"f.jrn", "--csv"}, o, error));
  EXPECT_EQ(o.file, "f.jrn");
  EXPECT_EQ(o.format, ReportFormat::Csv);
  // A report needs exactly one file: none is refused here, and two are refused below.
  EXPECT_FALSE(ParseReportOptions({}, o, error));
  EXPECT_NE(error.find("no FILE"), std::string::npos);
  EXPECT_FALSE(ParseReportOptions({"a", "b"}, o, error));
  EXPECT_FALSE(ParseReportOptions({"a", "--xml"}, o, error));
  EXPECT_EQ(error, "unknown option --xml");
  // Of several formats the last one counts, and options may stand on either side of the file.
  ASSERT_TRUE(ParseReportOptions({"--json", "f.jrn", "--table"}, o, error));
  EXPECT_EQ(o.format, ReportFormat::Table);
  // Help is accepted without a file.
  ASSERT_TRUE(ParseReportOptions({"--help"}, o, error));
  EXPECT_TRUE(o.help);
}

// The tool names every event the component names, with the same text.
TEST(EventNames, EveryEventCodeBothWays) {
  // The table is shared with other tests and is checked in both directions: the code must give the
  // name, and parsing the name must give the code.
  for (const ExpectedEventName& expected : kExpectedEventNames) {
    EXPECT_STREQ(EventCodeName(expected.code), expected.name) << expected.code;
    // Starts at 0 for each entry, so an untouched result can't look like a match with the entry
    // before.
    uint32_t code = 0;
    EXPECT_TRUE(ParseEventCode(expected.name, code)) << expected.name;
    EXPECT_EQ(code, expected.code) << expected.name;
  }
  // No name is shown as an empty string, so callers can print the result without a null check.
  for (uint32_t code : kUnnamedEventCodes) EXPECT_STREQ(EventCodeName(code), "") << code;
}

// The tool's task-state and request names, whole.
TEST(EventNames, EveryStateAndRequestName) {
  // Indexed by state code, so moving an entry changes which code it is expected for.
  const char* const states[] = {"TS_UNKNOWN", "TS_RUNNING", "TS_DONE",     "TS_FAILED",
                                "TS_ABORTED", "TS_PAUSED",  "TS_STARTING", "TS_STOPING",
                                "TS_ERREXEC", "TS_RESTARTING"};
  for (uint32_t code = 0; code < 10; ++code) EXPECT_STREQ(TaskStateName(code), states[code]) << code;
  EXPECT_STREQ(TaskStateName(10), "");
  // Starts at code 0x1000. After the loop, the codes just outside both ends are checked to have no
  // name.
  const char* const requests[] = {"ODS_DISINFECTDIALOG",       "ODS_DELETEDIALOG",
                                  "ODS_DELETEFAILEDDIALOG",    "ODS_CURELOCKEDFAILEDIALOG",
                                  "ODS_PASSWORDDIALOG",        "ODS_SECTOROVERWRITEDIALOG",
                                  "ODS_BACKUP",                "ODS_QUARANTINE",
                                  "ODS_DELAYASK"};
  for (uint32_t index = 0; index < 9; ++index)
    EXPECT_STREQ(RequestCodeName(0x1000 + index), requests[index]) << index;
  EXPECT_STREQ(RequestCodeName(0x1009), "");
  EXPECT_STREQ(RequestCodeName(0x0FFF), "");
}

TEST(EventNames, CodesAndNamesBothWays) {
  EXPECT_STREQ(EventCodeName(104), "RG_OM_INFECTED");
  EXPECT_STREQ(EventCodeName(134), "");
  EXPECT_STREQ(TaskStateName(7), "TS_STOPING");
  EXPECT_STREQ(RequestCodeName(0x1001), "ODS_DELETEDIALOG");
  EXPECT_STREQ(RequestCodeName(0x1009), "");
  uint32_t code = 0;
  // Parsing takes a name, a hexadecimal number such as 0x68 for 104, or a decimal number. 134 is
  // accepted though it has no name, so parsing a number doesn't depend on the name table.
  EXPECT_TRUE(ParseEventCode("RG_TM_TASK_STOPPED", code));
  EXPECT_EQ(code, 10u);
  EXPECT_TRUE(ParseEventCode("0x68", code));
  EXPECT_EQ(code, 104u);
  EXPECT_TRUE(ParseEventCode("134", code));
  EXPECT_EQ(code, 134u);
  // Refused are a name in the wrong case, digits followed by a letter, and empty text.
  EXPECT_FALSE(ParseEventCode("rg_om_infected", code));
  EXPECT_FALSE(ParseEventCode("12x", code));
  EXPECT_FALSE(ParseEventCode("", code));
}

// text is UTF-16, as names in the journal are, and json is the expected UTF-8 with its surrounding
// quotes.
struct JsonCase {
  const char* name;
  std::u16string text;
  std::string json;
};

class JsonStringTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonStringTest, EscapesAndConverts) {
  EXPECT_EQ(JsonString(GetParam().text), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Escaping, JsonStringTest,
    ::testing::Values(JsonCase{"Plain", u"abc", "\"abc\""},
                      JsonCase{"QuoteAndBackslash", u"a\"b\\c", "\"a\\\"b\\\\c\""},
                      JsonCase{"Controls", u"\n\r\t\b\f\x01\x1f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\""},
                      JsonCase{"WindowsPath", u"C:\\scan\\x.com", "\"C:\\\\scan\\\\x.com\""},
                      JsonCase{"Accented", u"\u00e9", "\"\xC3\xA9\""},
                      JsonCase{"SurrogatePair", u"\U0001F600", "\"\xF0\x9F\x98\x80\""},
                      JsonCase{"LoneSurrogate", std::u16string(1, char16_t(0xDC01)), "\"\xEF\xBF\xBD\""}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

TEST(JsonString, Utf8InputThatIsNotValidBecomesReplacement) {
  // The byte FF can't occur in UTF-8. It alone is replaced, and the letters around it stay.
  EXPECT_EQ(JsonString(std::string("a\xFFz")), "\"a\xEF\xBF\xBDz\"");
  // The length is passed because the data begins with a zero byte. Each byte gives two lower-case
  // digits, the leading zero included.
  EXPECT_EQ(HexBytes(reinterpret_cast<const uint8_t*>("\x00\xab\x10"), 3), "00ab10");
}

// The reverse of Word: lowest byte first, so 104 becomes 68 00 00 00 in hex.
std::vector<uint8_t> U32Bytes(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// UTF-16 with the low byte of each unit first, closed by a zero unit of two bytes.
std::vector<uint8_t> TextBytes(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Three records for the JSON and CSV tests: a full one with quotes in its path, one with a comma
// in its path and no detail, and a malformed one. The fields are in the order object, event code,
// object kind, path, value, detail.
std::vector<JrnRecord> SampleRecords() {
  JrnRecord infected;
  infected.type = 3;
  infected.fields = {U32Bytes(2), U32Bytes(104), U32Bytes(1), TextBytes(u"/s/\"e\".com"), U32Bytes(1),
                     TextBytes(u"EICAR-Test-File")};
  JrnRecord ok;
  ok.type = 1;
  ok.fields = {U32Bytes(1), U32Bytes(103), U32Bytes(1), TextBytes(u"/s/a,b.txt"), U32Bytes(0), {}};
  JrnRecord odd;  // fields that are not what the component writes
  odd.type = 0;
  // Two bytes are too short for a number, so the object is unknown, but the code after it is still
  // read. The four fields that aren't there at all must read as missing and not fail.
  odd.fields = {{1, 2}, U32Bytes(134)};
  return {infected, ok, odd};
}

TEST(ReportFormatTest, JsonHasNamedKeysNumbersStringsAndNulls) {
  // Kind 1 is written as "file". A field that is missing, empty or of the wrong size becomes null,
  // and so does the name of code 134, while a value of 0 stays a number. The records keep their
  // order.
  EXPECT_EQ(FormatReport(SampleRecords(), ReportFormat::Json),
            "[\n"
            "  {\"recordType\":3,\"object\":2,\"eventCode\":104,\"eventName\":\"RG_OM_INFECTED\","
            "\"objectKind\":\"file\",\"path\":\"/s/\\\"e\\\".com\",\"value\":1,\"detail\":\"EICAR-Test-File\"},\n"
            "  {\"recordType\":1,\"object\":1,\"eventCode\":103,\"eventName\":\"RG_OM_OK\","
            "\"objectKind\":\"file\",\"path\":\"/s/a,b.txt\",\"value\":0,\"detail\":null},\n"
            "  {\"recordType\":0,\"object\":null,\"eventCode\":134,\"eventName\":null,"
            "\"objectKind\":null,\"path\":null,\"value\":null,\"detail\":null}\n"
            "]\n");
  // No records still make a valid JSON document.
  EXPECT_EQ(FormatReport({}, ReportFormat::Json), "[]\n");
}

TEST(ReportFormatTest, CsvHasAHeaderOfTheSameNamesAndQuotesWhereNeeded) {
  // A field holding a comma or a quote is put in quotes, with quotes inside it doubled. Where JSON
  // has null, CSV has nothing between the commas, so each line keeps its eight columns, as the odd
  // record shows.
  EXPECT_EQ(FormatReport(SampleRecords(), ReportFormat::Csv),
            "recordType,object,eventCode,eventName,objectKind,path,value,detail\n"
            "3,2,104,RG_OM_INFECTED,file,\"/s/\"\"e\"\".com\",1,EICAR-Test-File\n"
            "1,1,103,RG_OM_OK,file,\"/s/a,b.txt\",0,\n"
            "0,,134,,,,,\n");
  // The header doesn't depend on there being records.
  EXPECT_EQ(FormatReport({}, ReportFormat::Csv),
            "recordType,object,eventCode,eventName,objectKind,path,value,detail\n");
}

JrnRecord ObjectRecord(uint32_t object, uint32_t code, uint32_t kind, const std::u16string& path,
                       const std::u16string& detail) {
  JrnRecord record;
  record.type = 1;
  // An empty detail becomes a field without bytes and not a lone terminator, like the missing
  // detail in SampleRecords. The value is 7 in each record, as the table test doesn't look at it.
  record.fields = {U32Bytes(object), U32Bytes(code), U32Bytes(kind), TextBytes(path), U32Bytes(7),
                   detail.empty() ? std::vector<uint8_t>() : TextBytes(detail)};
  return record;
}

TEST(ReportFormatTest, TableColumnsStayAlignedAndRunsAreMarked) {
  // Far longer than the other paths. Since the path is the last column, its length must not move
  // any other.
  const std::u16string longPath = u"/data/" + std::u16string(300, u'x') + u"/file.bin";
  // A new run is seen by the object number going down, here from 2 to 1. The same number twice, as
  // in records two and three, doesn't start one. Three of the five records have a detail, and the
  // last has a code without a name.
  std::vector<JrnRecord> records = {
      ObjectRecord(1, 104, 1, u"/a", u"EICAR-Test-File"),
      ObjectRecord(2, 129, 1, longPath, u""),  // the longest event name
      ObjectRecord(2, 113, 4, u"/b\x1b[31m", u"/quarantine/b"),
      ObjectRecord(1, 118, 2, u"/next-run", u"cannot list folder: Permission denied"),  // a new run
      ObjectRecord(3, 134, 9, u"/c", u""),
  };
  const std::string table = FormatReport(records, ReportFormat::Table);
  std::vector<std::string> lines;
  // Takes only lines that end in a newline, so text after the last one would be missing from the
  // count below.
  for (size_t start = 0, nl; (nl = table.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(table.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 1u + 5 + 3 + 1) << table;  // header, records, details, one run line
  const std::string& header = lines[0];
  // The position of this heading is the measure for the lines below: paths and details must start
  // exactly there.
  const size_t pathColumn = header.find("path");
  ASSERT_NE(pathColumn, std::string::npos) << header;
  // The header names each column, in the order of the values below it.
  size_t last = 0;
  for (const char* name : {"#", "type", "object", "event", "kind", "value", "path"}) {
    // Each search starts where the one before ended up, so a heading that stands too early isn't
    // found.
    const size_t at = header.find(name, last);
    EXPECT_NE(at, std::string::npos) << name;
    last = at;
  }
  size_t records_seen = 0, details = 0, runs = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Run markers are sorted out first, as they don't follow the columns.
    if (line.compare(0, 3, "---") == 0) {
      ++runs;
      EXPECT_EQ(line, "--- run 2: the object numbers start again ---");
      EXPECT_NE(lines[i + 1].find("/next-run"), std::string::npos) << "the marker comes before the new run";
      continue;
    }
    // A detail line is blank up to the path column, while a record has text before it. That tells
    // the two apart without knowing which records have details.
    if (line.find_first_not_of(' ') == pathColumn) {
      ++details;
      EXPECT_EQ(line.compare(pathColumn, 8, "detail: "), 0) << line;
      continue;
    }
    ++records_seen;
    // Ends the test before the two characters around the column are read from a line that is too
    // short.
    ASSERT_GT(line.size(), pathColumn) << line;
    // The space shows that the column before it hasn't run into the path, even with the longest
    // event name. Each path in the sample starts with "/", so that character marks the column's
    // start.
    EXPECT_EQ(line[pathColumn - 1], ' ') << line;
    EXPECT_EQ(line[pathColumn], '/') << "the path starts in its column: " << line;
  }
  // Together with the total number of lines, these counts show that each line was put in the right
  // group.
  EXPECT_EQ(records_seen, 5u);
  EXPECT_EQ(details, 3u);
  EXPECT_EQ(runs, 1u);
  // The longest event name is printed whole after its code, not cut to keep the columns straight.
  EXPECT_NE(table.find("129 RG_OM_DISINFECT_ON_REBOOT_FAILED"), std::string::npos);
  EXPECT_NE(table.find("folder"), std::string::npos);
  // The escape character from the path is printed as the four characters \x1b, so a terminal
  // doesn't act on it. The check after this one makes sure that the raw byte appears nowhere in
  // the table.
  EXPECT_NE(table.find("/b\\x1b[31m"), std::string::npos) << "names are escaped in the table";
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
}

}  // namespace
