// The tool's command lines (scan and report) and the settings blob a scan
// command line becomes.
#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"
#include "protocol/SettingsBlob.h"
#include "tests/support/SettingsChunks.h"
#include "tools/qvondem-host/CommandLine.h"

namespace {

// Checks how command-line words become options, how scan options become a settings blob, and that
// the blob's scan part decodes to the same settings. The blob tests build it from a ScanOptions,
// split it with Chunks and look up single chunks by id, comparing raw bytes where the layout
// matters. The parser tests feed argument lists and check the resulting fields or the error text.
// Some tests reuse one options object or error string across calls, so a later step can see what
// an earlier one left.
TEST(ScanSettingsBlob, CarriesEachOptionInItsChunk) {
  ScanOptions options;
  options.paths = {"relative/folder/", "/abs/file.txt"};
  options.reportFile = "report.jrn";
  options.hasReportLevel = true;
  options.reportLevel = 0;
  options.forward = {104, 112};
  options.quarantineDir = "/q";
  options.objectDelayMs = 3;
  options.recurse = false;
  std::vector<Chunk> chunks = Chunks(BuildScanSettingsBlob(options));

  const Chunk* scan = Find(chunks, SETTINGS_CHUNK_SCAN);
  ASSERT_NE(scan, nullptr);
  ScanSettings settings;
  ASSERT_TRUE(DecodeScanSettings(scan->data.data(), scan->data.size(), settings));
  // The roots as given (the objects are named so), without a separator at the end.
  EXPECT_EQ(settings.roots, (std::vector<std::string>{"relative/folder", "/abs/file.txt"}));
  EXPECT_EQ(settings.flags & SCAN_FLAG_RECURSE, 0u);
  EXPECT_EQ(settings.objectDelayMs, 3u);

  const Chunk* report = Find(chunks, SETTINGS_CHUNK_REPORT_FILE);
  ASSERT_NE(report, nullptr);
  // The 10 characters are followed by the terminating NUL, which belongs to the chunk; hence the
  // explicit length 11.
  EXPECT_EQ(std::string(report->data.begin(), report->data.end()), std::string("report.jrn", 11));
  const Chunk* level = Find(chunks, SETTINGS_CHUNK_REPORT_LEVEL);
  ASSERT_NE(level, nullptr);
  // Level 0 is a value like another: with hasReportLevel set it must travel, as four zero bytes.
  EXPECT_EQ(level->data, (std::vector<uint8_t>{0, 0, 0, 0}));
  const Chunk* forward = Find(chunks, SETTINGS_CHUNK_FORWARD);
  ASSERT_NE(forward, nullptr);
  // Event codes are packed as 32-bit little-endian words in the given order: 104, then 112.
  EXPECT_EQ(forward->data, (std::vector<uint8_t>{104, 0, 0, 0, 112, 0, 0, 0}));
}

// Builds two blobs from one options object: first with nothing but a path, where the optional
// chunks must be absent rather than empty, then with an object count set.
TEST(ScanSettingsBlob, OptionalChunksAreLeftOutAndObjectCountsForwardObjectStarts) {
  ScanOptions options;
  options.paths = {"/x"};
  std::vector<Chunk> plain = Chunks(BuildScanSettingsBlob(options));
  EXPECT_NE(Find(plain, SETTINGS_CHUNK_SCAN), nullptr);
  EXPECT_EQ(Find(plain, SETTINGS_CHUNK_REPORT_FILE), nullptr);
  EXPECT_EQ(Find(plain, SETTINGS_CHUNK_REPORT_LEVEL), nullptr);
  EXPECT_EQ(Find(plain, SETTINGS_CHUNK_FORWARD), nullptr);

  options.stopAfterObjects = 2;
  std::vector<Chunk> counted = Chunks(BuildScanSettingsBlob(options));
  const Chunk* forward = Find(counted, SETTINGS_CHUNK_FORWARD);
  ASSERT_NE(forward, nullptr);
  // No code was asked for, yet 101 is forwarded: counting objects needs their start events.
  EXPECT_EQ(forward->data, (std::vector<uint8_t>{101, 0, 0, 0}));
}

// One row of the table below. The name becomes the suffix of the test's name, so it must be unique
// and free of spaces and punctuation; errorPart is not looked at in a valid row.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  const char* errorPart;  // ok == false: a part of the error line
};

class ScanCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ScanCommandLineTest, AcceptsValidAndExplainsInvalidArguments) {
  const ParseCase& c = GetParam();
  ScanOptions options;
  std::string error;
  EXPECT_EQ(ParseScanOptions(c.args, options, error), c.ok) << error;
  if (!c.ok) {
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

// Limits are tested from both sides: trace level 5 passes and 6 fails, report level 0 passes and 2
// fails. 4294967296 is 2^32, which a 32-bit conversion would wrap to 0 and wrongly accept. An
// event code may lack a name (134) but must be known: 999 is refused, and so is 0x0b, which is 11.
// After "--" the word "--report" is a path, so it needs no value. Help and version are accepted
// without a path.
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
  EXPECT_TRUE(o.hasReportLevel);
  EXPECT_EQ(o.reportLevel, 0u);
  // Names and numbers mix in one list, and numbers may be hexadecimal: RG_OM_INFECTED gives 104
  // and 0x71 gives 113.
  EXPECT_EQ(o.forward, (std::vector<uint32_t>{104, 113}));
  EXPECT_TRUE(o.hasTraceLevel);
  EXPECT_EQ(o.traceLevel, 5u);
  EXPECT_EQ(o.answer, uint32_t(SCAN_ACTION_DELETE));
  EXPECT_EQ(o.stopAfterObjects, 3u);
  EXPECT_EQ(o.paths, (std::vector<std::string>{"p1", "p2"}));
}

// Repetition has two rules: --report keeps the last value given, while --forward appends, so 104
// followed by RG_OM_DELETED,113 yields 104, 112, 113. Paths may stand between options, and after
// "--" even "-p3" is a path.
TEST(ScanCommandLine, RepeatedOptionsLastWinsAndForwardListsAddUp) {
  ScanOptions o;
  std::string error;
  ASSERT_TRUE(ParseScanOptions({"--report", "a.jrn", "--forward", "104", "p1", "--report=b.jrn",
                                "--forward=RG_OM_DELETED,113", "--no-recurse", "p2", "--", "-p3"},
                               o, error))
      << error;
  EXPECT_EQ(o.reportFile, "b.jrn");
  EXPECT_EQ(o.forward, (std::vector<uint32_t>{104, 112, 113}));
  EXPECT_FALSE(o.recurse);
  EXPECT_EQ(o.paths, (std::vector<std::string>{"p1", "p2", "-p3"}));
  EXPECT_FALSE(o.help);
  // The same object is parsed into again; help must now be set although no path is given.
  EXPECT_TRUE(ParseScanOptions({"--help"}, o, error));
  EXPECT_TRUE(o.help);
}

// The suffixes stand for powers of 1024: 4K is 4096. Signs, fractions, spaces, a second letter and
// a suffix without digits are refused, as are results beyond 64 bits. 17179869183G is the largest
// whole number of G that fits, 2^64 - 2^30 bytes.
TEST(ScanCommandLine, SizesTakeSuffixesAndRefuseTheRest) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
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
    // A start value that no row expects, so a parser that leaves the output alone fails even for
    // "0".
    uint64_t bytes = 12345;
    EXPECT_EQ(ParseSize(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

// Sends the walk filters through the blob and back, then gives the decoder hand-made records
// appended to a minimal encoding. Such a record is a 32-bit tag, a 32-bit length and that many
// bytes, little-endian.
TEST(ScanSettingsBlob, WalkFiltersTravelInTheScanChunkAndDecodeAgain) {
  ScanOptions options;
  options.paths = {"/a"};
  options.listedPaths = {"/b"};
  options.excludes = {"x$", "y"};
  options.excludeFolders = {"^/tmp"};
  options.includeFolders = {"^/inc$", "x"};
  options.includes = {"[.]exe$"};
  // 2^33 needs more than 32 bits, so a size cut to a 32-bit word would come back as 0.
  options.maxFileSize = 1ull << 33;
  options.maxScanSize = 7;
  options.crossFileSystems = false;
  std::vector<Chunk> chunks = Chunks(BuildScanSettingsBlob(options));
  const Chunk* scan = Find(chunks, SETTINGS_CHUNK_SCAN);
  ASSERT_NE(scan, nullptr);
  ScanSettings settings;
  ASSERT_TRUE(DecodeScanSettings(scan->data.data(), scan->data.size(), settings));
  // One root comes from paths and one from listedPaths.
  EXPECT_EQ(settings.roots.size(), 2u);
  EXPECT_EQ(settings.excludes, options.excludes);
  EXPECT_EQ(settings.excludeFolders, options.excludeFolders);
  EXPECT_EQ(settings.includeFolders, options.includeFolders);
  EXPECT_EQ(settings.includes, options.includes);
  EXPECT_EQ(settings.maxFileSize, 1ull << 33);
  EXPECT_EQ(settings.maxScanSize, 7u);
  EXPECT_EQ(settings.walkFlags,
            uint32_t(SCAN_WALK_ONE_FILE_SYSTEM | SCAN_WALK_SKIP_SYSTEM_FOLDERS | SCAN_WALK_NAME_EXCLUDED));

  // Settings without the optional records (an older host) decode to no filters;
  // a record cut short or an unknown tag are told apart.
  ScanSettings plain;
  plain.roots = {"/r"};
  std::vector<uint8_t> bytes = EncodeScanSettings(plain);
  ScanSettings decoded;
  ASSERT_TRUE(DecodeScanSettings(bytes.data(), bytes.size(), decoded));
  EXPECT_TRUE(decoded.excludes.empty());
  EXPECT_EQ(decoded.walkFlags, 0u);
  std::vector<uint8_t> unknown = bytes;
  // Tag 0x63 (99) with 2 bytes of data: a complete record with an unknown tag must not make the
  // decoding fail.
  for (uint8_t b : {0x63, 0, 0, 0, 2, 0, 0, 0, 9, 9}) unknown.push_back(b);
  EXPECT_TRUE(DecodeScanSettings(unknown.data(), unknown.size(), decoded));
  std::vector<uint8_t> cut = bytes;
  for (uint8_t b : {19, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3}) cut.push_back(b);  // 8 bytes said, 3 there
  EXPECT_FALSE(DecodeScanSettings(cut.data(), cut.size(), decoded));
  std::vector<uint8_t> shortValue = bytes;
  // This record is complete, so the refusal must come from the value's width and not from the
  // bounds.
  for (uint8_t b : {19, 0, 0, 0, 2, 0, 0, 0, 1, 2}) shortValue.push_back(b);  // a 64-bit value in 2 bytes
  EXPECT_FALSE(DecodeScanSettings(shortValue.data(), shortValue.size(), decoded));
}

TEST(ReportCommandLine, FileAndFormat) {
  ReportOptions o;
  std::string error;
  ASSERT_TRUE(ParseReportOptions({"f.jrn", "--csv"}, o, error));
  EXPECT_EQ(o.file, "f.jrn");
  EXPECT_EQ(o.format, ReportFormat::Csv);
  EXPECT_FALSE(ParseReportOptions({}, o, error));
  EXPECT_NE(error.find("no FILE"), std::string::npos);
  EXPECT_FALSE(ParseReportOptions({"a", "b"}, o, error));
  EXPECT_FALSE(ParseReportOptions({"a", "--xml"}, o, error));
  // The full text is compared here, so error must hold this call's message and nothing left over
  // from the calls before.
  EXPECT_EQ(error, "unknown option --xml");
  // The last format given wins, and options may stand on both sides of the file.
  ASSERT_TRUE(ParseReportOptions({"--json", "f.jrn", "--table"}, o, error));
  EXPECT_EQ(o.format, ReportFormat::Table);
  ASSERT_TRUE(ParseReportOptions({"--help"}, o, error));
  EXPECT_TRUE(o.help);
}

}  // namespace
