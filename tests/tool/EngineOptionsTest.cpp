// The engine's options: on the command line and in the scan task's settings
// chunk.
#include <stdint.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"
#include "tools/qvondem-host/CommandLine.h"
#include "protocol/SettingsBlob.h"

namespace fs = std::filesystem;

namespace {

// The scan task's own settings out of a settings blob (chunk 1005).
ScanSettings ScanChunk(const std::vector<uint8_t>& blob) {
  // Returned on both ways out: filled by the decoder when the chunk is found, default-made when it
  // isn't, so a caller's own expectations still run after the failure recorded here.
  ScanSettings settings;
  // The blob's header takes the first 16 bytes. Chunks follow, each made of a four-byte id, a
  // four-byte size and that many bytes of data.
  size_t at = 16;
  // Eight bytes must remain for a chunk's id and size, or reading the two words would run past the
  // end.
  while (at + 8 <= blob.size()) {
    // Joins four bytes, lowest first: 237, 3, 0, 0 gives 237 + 3 * 256 = 1005. It doesn't check
    // bounds, so the loop condition has to hold before it is called.
    auto word = [&](size_t i) {
      return uint32_t(blob[i]) | uint32_t(blob[i + 1]) << 8 | uint32_t(blob[i + 2]) << 16 |
             uint32_t(blob[i + 3]) << 24;
    };
    const uint32_t id = word(at), size = word(at + 4);
    // Ends the walk at the id-0 terminator or at a chunk whose size runs past the blob; both lead
    // to the failure below.
    if (at + 8 + size > blob.size() || id == 0) break;
    if (id == SETTINGS_CHUNK_SCAN) {
      // EXPECT and not ASSERT, because googletest's fatal checks return without a value and so
      // only compile in functions returning void.
      EXPECT_TRUE(DecodeScanSettings(blob.data() + at + 8, size, settings));
      return settings;
    }
    // Chunks are packed without padding: one with 5 bytes of data puts the next header 13 bytes
    // further on.
    at += 8 + size;
  }
  // Records the failure in the running test without ending it, so the default settings still go
  // back to the caller.
  ADD_FAILURE() << "no scan settings chunk";
  return settings;
}

// Each row goes the whole way, from arguments through ParseScanOptions and BuildScanSettingsBlob
// to the decoded chunk, so a value dropped at any stage shows up here.
TEST(EngineOptions, EachOptionReachesTheScanTask) {
  // One command line and what must come out of it. database only says whether a signature database
  // is expected; its path is checked apart, as it depends on the working directory.
  struct Case {
    std::vector<std::string> args;
    uint32_t engine;
    uint32_t threads;
    uint32_t flags;
    bool database;
  };
  // The first row fixes the values without options: automatic engine, 0 threads, no flags. The
  // other rows differ from it only in what their options set, so a side effect on another field
  // fails too. -z must give the same flag as --all-match.
  const Case cases[] = {
      {{"p"}, SCAN_ENGINE_AUTO, 0, 0, false},
      {{"--database", "sigs", "p"}, SCAN_ENGINE_AUTO, 0, 0, true},
      {{"-d", "sigs", "--engine", "libclamav", "p"}, SCAN_ENGINE_CLAMAV, 0, 0, true},
      {{"--engine", "built-in", "p"}, SCAN_ENGINE_BUILT_IN, 0, 0, false},
      {{"--threads", "7", "p"}, SCAN_ENGINE_AUTO, 7, 0, false},
      {{"--all-match", "p"}, SCAN_ENGINE_AUTO, 0, SCAN_ENGINE_FLAG_ALL_MATCH, false},
      {{"-z", "--alert-encrypted", "p"}, SCAN_ENGINE_AUTO, 0,
       SCAN_ENGINE_FLAG_ALL_MATCH | SCAN_ENGINE_FLAG_ALERT_ENCRYPTED, false},
      // The test options count objects in order: one thread unless asked.
      {{"--stop-after-objects", "2", "p"}, SCAN_ENGINE_AUTO, 1, 0, false},
      {{"--object-delay-ms", "5", "--threads", "3", "p"}, SCAN_ENGINE_AUTO, 3, 0, false},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so that nothing parsed for one row can satisfy the next.
    ScanOptions options;
    std::string error;
    // A row that fails to parse ends the whole test, as the blob built from its options would
    // prove nothing.
    ASSERT_TRUE(ParseScanOptions(c.args, options, error)) << error;
    const ScanSettings settings = ScanChunk(BuildScanSettingsBlob(options));
    EXPECT_EQ(settings.engine, c.engine) << c.args[0];
    EXPECT_EQ(settings.threads, c.threads) << c.args[0];
    EXPECT_EQ(settings.engineFlags, c.flags) << c.args[0];
    if (c.database) {
      // Made absolute, as the scan task runs elsewhere than the shell.
      ASSERT_EQ(settings.databases.size(), 1u);
      // "sigs" is given as a relative path, so an absolute one here shows that it was resolved
      // before encoding.
      EXPECT_TRUE(fs::u8path(settings.databases[0]).is_absolute()) << settings.databases[0];
      // Only the last part is compared, since the folders before it are those of the directory the
      // test runs in.
      EXPECT_EQ(fs::u8path(settings.databases[0]).filename(), "sigs");
    } else {
      EXPECT_TRUE(settings.databases.empty());
    }
  }
}

// Members of containers are asked of the engine only when something takes
// them: a report at level 0 or the host through --forward.
TEST(EngineOptions, MemberEventsAreAskedForOnlyWhenReportedOrForwarded) {
  // members is the opposite of SCAN_FLAG_NO_MEMBER_EVENTS in the settings. The report has to be
  // named and its level has to be 0: either alone leaves members off. With --forward the codes in
  // the list decide, so RG_OM_INFECTED alone isn't enough, but adding RG_OM_ARCHIVE is.
  const struct {
    std::vector<std::string> args;
    bool members;
  } cases[] = {
      {{"p"}, false},
      {{"--report", "r.jrn", "p"}, false},
      {{"--report", "r.jrn", "--report-level", "1", "p"}, false},
      {{"--report-level", "0", "p"}, false},  // no report to write them to
      {{"--report", "r.jrn", "--report-level", "0", "p"}, true},
      {{"--forward", "107", "p"}, true},
      {{"--forward", "RG_OM_INFECTED,RG_OM_ARCHIVE", "p"}, true},
      {{"--forward", "RG_OM_INFECTED", "p"}, false},
  };
  for (const auto& c : cases) {
    ScanOptions options;
    std::string error;
    ASSERT_TRUE(ParseScanOptions(c.args, options, error)) << error;
    const ScanSettings settings = ScanChunk(BuildScanSettingsBlob(options));
    EXPECT_EQ((settings.flags & SCAN_FLAG_NO_MEMBER_EVENTS) == 0, c.members) << c.args[0] << " " << c.args[1];
    // Choosing about member events must not disturb the other flags: recursion stays on in every
    // row, as none of them gives --no-recurse.
    EXPECT_EQ(settings.flags & SCAN_FLAG_RECURSE, uint32_t(SCAN_FLAG_RECURSE));
    // The engine loaded ahead is made with the same choice.
    EXPECT_EQ(ScanSettingsFor(options).flags, settings.flags);
  }
}

// The tool's size limits reach the engine too, 0 as a value of its own (no
// limit); not given, the engine keeps its own.
TEST(EngineOptions, SizeLimitsGivenReachTheEngineEvenAsZero) {
  // Two views of the same limits. The map holds an entry only for a limit that was given, while
  // the plain fields read 0 both for "not given" and for "given as 0". Rows one and two differ in
  // the map alone. In the last row the second --max-filesize replaces the first, giving 5 *
  // 1048576 = 5242880.
  const struct {
    std::vector<std::string> args;
    std::map<uint32_t, uint64_t> limits;
    uint64_t maxFileSize, maxScanSize;
  } cases[] = {
      {{"p"}, {}, 0, 0},
      {{"--max-filesize", "0", "p"}, {{SCAN_LIMIT_MAX_FILESIZE, 0}}, 0, 0},
      {{"--max-scansize=0", "p"}, {{SCAN_LIMIT_MAX_SCANSIZE, 0}}, 0, 0},
      {{"--max-filesize=0", "--max-filesize=5M", "--max-scansize", "1K", "p"},
       {{SCAN_LIMIT_MAX_FILESIZE, 5u << 20}, {SCAN_LIMIT_MAX_SCANSIZE, 1024}}, 5u << 20, 1024},
  };
  for (const auto& c : cases) {
    ScanOptions options;
    std::string error;
    ASSERT_TRUE(ParseScanOptions(c.args, options, error)) << error;
    const ScanSettings settings = ScanChunk(BuildScanSettingsBlob(options));
    // Comparing whole maps also catches an entry for a limit nobody gave.
    EXPECT_EQ(settings.engineLimits, c.limits) << c.args[0];
    EXPECT_EQ(settings.maxFileSize, c.maxFileSize) << c.args[0];
    EXPECT_EQ(settings.maxScanSize, c.maxScanSize) << c.args[0];
  }
}

// Compares complete messages, so changing the wording of an error in the parser means changing it
// here too.
TEST(EngineOptions, BadValuesAreRefusedWithTheOptionNamed) {
  // 0 and 257 lie just outside the accepted range of 1 to 256. The built-in engine with a database
  // is a clash between two options that are each valid alone, and "--database=" counts as having
  // no value.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--threads", "0", "p"}, "option --threads: expected 1 to 256, not 0"},
      {{"--threads", "257", "p"}, "option --threads: expected 1 to 256, not 257"},
      {{"--threads", "many", "p"}, "option --threads: expected 1 to 256, not many"},
      {{"--engine", "other", "p"}, "option --engine: expected auto, libclamav or built-in, not other"},
      {{"--engine", "built-in", "--database", "x", "p"},
       "option --database: the built-in engine takes no signature database"},
      {{"--database=", "p"}, "option --database needs a value"},
  };
  for (const auto& c : cases) {
    ScanOptions options;
    std::string error;
    EXPECT_FALSE(ParseScanOptions(c.args, options, error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

// Encodes the same settings with and without the engine fields. The difference in length shows
// which records were written, and decoding each encoding shows what a reader gets when they are
// present or absent.
TEST(EngineSettings, TheEngineRecordsRoundTripAndAreLeftOutAtTheirDefaults) {
  ScanSettings settings;
  settings.roots = {"/r"};
  // Taken before the engine fields are set. It is the base for the length check and, further down,
  // the data that has no engine records.
  const std::vector<uint8_t> plain = EncodeScanSettings(settings);
  settings.threads = 12;
  settings.engine = SCAN_ENGINE_CLAMAV;
  settings.databases = {"/db/own.ndb"};
  settings.engineFlags = SCAN_ENGINE_FLAG_ALERT_ENCRYPTED;
  // Threads, engine and flags take 12 bytes each: tag, size and a 32-bit value. The database
  // record takes 8 bytes plus the 11 of "/db/own.ndb", with no closing zero. The encoding must
  // therefore be 3 * 12 + 8 + 11 = 55 bytes longer than the plain one.
  const std::vector<uint8_t> data = EncodeScanSettings(settings);
  // Four records: tag, size, value.
  EXPECT_EQ(data.size(), plain.size() + 3 * 12 + 8 + settings.databases[0].size());
  ScanSettings decoded;
  ASSERT_TRUE(DecodeScanSettings(data.data(), data.size(), decoded));
  EXPECT_EQ(decoded.threads, 12u);
  EXPECT_EQ(decoded.engine, uint32_t(SCAN_ENGINE_CLAMAV));
  EXPECT_EQ(decoded.databases, std::vector<std::string>{"/db/own.ndb"});
  EXPECT_EQ(decoded.engineFlags, uint32_t(SCAN_ENGINE_FLAG_ALERT_ENCRYPTED));
  // Older data: one thread, the built-in engine.
  ScanSettings old;
  // Missing records are no error: decoding succeeds and the fields take the defaults checked next.
  ASSERT_TRUE(DecodeScanSettings(plain.data(), plain.size(), old));
  EXPECT_EQ(old.threads, 1u);
  // Not the same as a command line without --engine, which sends SCAN_ENGINE_AUTO. Only settings
  // that carry no engine record mean the built-in engine.
  EXPECT_EQ(old.engine, uint32_t(SCAN_ENGINE_BUILT_IN));
  // A record cut inside its value is refused.
  for (size_t cut = 1; cut < 12; ++cut) {
    ScanSettings untouched;
    // Only the length passed is reduced, by 1 to 11 bytes. Taking off a full 12-byte record would
    // leave data that ends cleanly between two records, which is why the loop stops short of it.
    EXPECT_FALSE(DecodeScanSettings(data.data(), data.size() - cut, untouched)) << cut;
  }
}

}  // namespace

// Every database, PUA category and limit given travels in its own record;
// a limit given as 0 stays given (0 is "no limit", not "the default").
TEST(EngineSettings, DatabasesPuaCategoriesAndLimitsRoundTrip) {
  ScanSettings settings;
  settings.roots = {"/r"};
  // Encoded while only the roots are set, to show later what the decoder makes of data without
  // these records.
  const std::vector<uint8_t> plain = EncodeScanSettings(settings);
  settings.engine = SCAN_ENGINE_CLAMAV;
  // Several values of one kind, to show that a later record adds to the list and doesn't replace
  // it. The comparison below also holds them to their order.
  settings.databases = {"/db/one.ndb", "/db/folder", "/db/three.hsb"};
  settings.puaExcludes = {"Win", "Andr"};
  settings.puaIncludes = {"Tool"};
  // 0 must come back as an entry and not vanish. 5 << 32 is 21474836480, whose low 32 bits are all
  // zero, so a value cut to 32 bits anywhere on the way would return as 0.
  settings.engineLimits = {{SCAN_LIMIT_MAX_FILES, 2}, {SCAN_LIMIT_MAX_RECURSION, 0},
                           {SCAN_LIMIT_PCRE_MAX_FILESIZE, uint64_t(5) << 32}};
  settings.engineFlags = SCAN_ENGINE_FLAG_DETECT_PUA | SCAN_ENGINE_FLAG_NO_ARCHIVE;
  const std::vector<uint8_t> data = EncodeScanSettings(settings);
  ScanSettings decoded;
  ASSERT_TRUE(DecodeScanSettings(data.data(), data.size(), decoded));
  EXPECT_EQ(decoded.databases, settings.databases);
  EXPECT_EQ(decoded.puaExcludes, settings.puaExcludes);
  EXPECT_EQ(decoded.puaIncludes, settings.puaIncludes);
  EXPECT_EQ(decoded.engineLimits, settings.engineLimits);
  EXPECT_EQ(decoded.engineFlags, settings.engineFlags);
  // Settings without them decode without them.
  ScanSettings old;
  // Succeeds without the records and leaves each of the lists and the map empty.
  ASSERT_TRUE(DecodeScanSettings(plain.data(), plain.size(), old));
  EXPECT_TRUE(old.databases.empty());
  EXPECT_TRUE(old.engineLimits.empty());
  EXPECT_TRUE(old.puaExcludes.empty() && old.puaIncludes.empty());
  // A limit record one byte short of its value is refused.
  ScanSettings limit;
  // One limit and nothing else that this test sets, so that its record can be found by counting
  // from the end of the data.
  limit.engineLimits = {{SCAN_LIMIT_MAX_SCANTIME, 1000}};
  std::vector<uint8_t> cut = EncodeScanSettings(limit);
  // The record's last 12 bytes are a four-byte count and an eight-byte value, so the count's low
  // byte is at size() - 12. With 7 written there and one byte dropped, count and data agree again,
  // and only the check of the value's own length can refuse the record.
  cut[cut.size() - 12] = 7;  // the record's byte count
  // Has to follow the write above, whose position is counted from the full length.
  cut.pop_back();
  ScanSettings untouched;
  EXPECT_FALSE(DecodeScanSettings(cut.data(), cut.size(), untouched));
}

// clamscan's engine options, spelled as clamscan spells them, reach the scan
// task's settings: a yes/no switch sets its flag only against clamscan's
// default, and the last spelling counts.
TEST(EngineOptions, ClamscansEngineOptionsReachTheScanSettings) {
  // What clamscan does by default has a NO_ flag, set by "=no"; what it doesn't do by default has
  // a plain flag, set by "=yes" or by the bare option. A command line that only repeats defaults,
  // such as --scan-archive=yes, therefore gives 0. --allmatch is accepted beside --all-match for
  // the same flag.
  const struct {
    std::vector<std::string> args;
    uint32_t flags;
  } cases[] = {
      {{"p"}, 0},
      {{"--detect-pua", "p"}, SCAN_ENGINE_FLAG_DETECT_PUA},
      {{"--detect-pua=yes", "p"}, SCAN_ENGINE_FLAG_DETECT_PUA},
      {{"--detect-pua=no", "p"}, 0},
      {{"--detect-pua", "--detect-pua=no", "p"}, 0},
      {{"--scan-archive=no", "p"}, SCAN_ENGINE_FLAG_NO_ARCHIVE},
      {{"--scan-archive=yes", "p"}, 0},
      {{"--scan-archive", "p"}, 0},
      {{"--scan-pe=no", "--scan-elf=no", "--scan-pdf=no", "p"},
       SCAN_ENGINE_FLAG_NO_PE | SCAN_ENGINE_FLAG_NO_ELF | SCAN_ENGINE_FLAG_NO_PDF},
      {{"--scan-ole2=no", "--scan-mail=no", "--scan-html=no", "--scan-swf=no", "p"},
       SCAN_ENGINE_FLAG_NO_OLE2 | SCAN_ENGINE_FLAG_NO_MAIL | SCAN_ENGINE_FLAG_NO_HTML |
           SCAN_ENGINE_FLAG_NO_SWF},
      {{"--scan-xmldocs=no", "--scan-hwp3=no", "--scan-onenote=no", "--scan-image=no", "p"},
       SCAN_ENGINE_FLAG_NO_XMLDOCS | SCAN_ENGINE_FLAG_NO_HWP3 | SCAN_ENGINE_FLAG_NO_ONENOTE |
           SCAN_ENGINE_FLAG_NO_IMAGE},
      {{"--heuristic-alerts=no", "--heuristic-scan-precedence=yes", "p"},
       SCAN_ENGINE_FLAG_NO_HEURISTIC_ALERTS | SCAN_ENGINE_FLAG_HEURISTIC_PRECEDENCE},
      {{"--alert-broken=yes", "--alert-broken-media", "--alert-macros=yes", "p"},
       SCAN_ENGINE_FLAG_ALERT_BROKEN | SCAN_ENGINE_FLAG_ALERT_BROKEN_MEDIA | SCAN_ENGINE_FLAG_ALERT_MACROS},
      {{"--alert-exceeds-max=yes", "p"}, SCAN_ENGINE_FLAG_ALERT_EXCEEDS_MAX},
      {{"--alert-encrypted-archive=yes", "--alert-encrypted-doc=yes", "p"},
       SCAN_ENGINE_FLAG_ALERT_ENCRYPTED_ARCHIVE | SCAN_ENGINE_FLAG_ALERT_ENCRYPTED_DOC},
      {{"--alert-phishing-ssl=yes", "--alert-phishing-cloak=yes", "--alert-partition-intersection=yes",
        "p"},
       SCAN_ENGINE_FLAG_ALERT_PHISHING_SSL | SCAN_ENGINE_FLAG_ALERT_PHISHING_CLOAK |
           SCAN_ENGINE_FLAG_ALERT_PARTITION_INTERSECTION},
      {{"--bytecode=no", "--bytecode-unsigned=yes", "--official-db-only=yes", "p"},
       SCAN_ENGINE_FLAG_NO_BYTECODE | SCAN_ENGINE_FLAG_BYTECODE_UNSIGNED |
           SCAN_ENGINE_FLAG_OFFICIAL_DB_ONLY},
      {{"--allmatch", "--alert-encrypted", "p"},
       SCAN_ENGINE_FLAG_ALL_MATCH | SCAN_ENGINE_FLAG_ALERT_ENCRYPTED},
  };
  for (const auto& c : cases) {
    ScanOptions options;
    std::string error;
    ASSERT_TRUE(ParseScanOptions(c.args, options, error)) << c.args[0] << ": " << error;
    // The whole flag word is compared, so a switch that sets a second bit fails as well.
    EXPECT_EQ(ScanChunk(BuildScanSettingsBlob(options)).engineFlags, c.flags) << c.args[0];
  }
}

// All limits go in one command line with a different value each, so two options storing into each
// other's limit can't go unnoticed.
TEST(EngineOptions, LimitsAndPuaCategoriesReachTheScanSettings) {
  ScanOptions options;
  std::string error;
  // Mixes both spellings, the value as the next argument and after "=", and lets options repeat.
  ASSERT_TRUE(ParseScanOptions({"--max-files", "2", "--max-recursion=3", "--max-scantime", "0",
                                "--max-embeddedpe=4M", "--max-htmlnormalize", "1k",
                                "--max-htmlnotags=5", "--max-scriptnormalize=6", "--max-ziptypercg=7",
                                "--max-partitions=8", "--max-iconspe=9", "--max-rechwp3=10",
                                "--pcre-match-limit=11", "--pcre-recmatch-limit=12",
                                "--pcre-max-filesize=1G", "--max-dir-recursion=13",
                                "--exclude-pua", "Win", "--exclude-pua=Andr", "--include-pua=Tool",
                                "-d", "a.ndb", "--database=b.hsb", "p"},
                               options, error))
      << error;
  const ScanSettings settings = ScanChunk(BuildScanSettingsBlob(options));
  // The suffixes are powers of 1024 in either case: 4M is 4194304, 1k is 1024 and 1G is 1 << 30.
  // The scan time of 0 is expected as an entry, because it was given.
  const std::map<uint32_t, uint64_t> limits = {
      {SCAN_LIMIT_MAX_FILES, 2},           {SCAN_LIMIT_MAX_RECURSION, 3},
      {SCAN_LIMIT_MAX_SCANTIME, 0},        {SCAN_LIMIT_MAX_EMBEDDEDPE, 4u << 20},
      {SCAN_LIMIT_MAX_HTMLNORMALIZE, 1024}, {SCAN_LIMIT_MAX_HTMLNOTAGS, 5},
      {SCAN_LIMIT_MAX_SCRIPTNORMALIZE, 6}, {SCAN_LIMIT_MAX_ZIPTYPERCG, 7},
      {SCAN_LIMIT_MAX_PARTITIONS, 8},      {SCAN_LIMIT_MAX_ICONSPE, 9},
      {SCAN_LIMIT_MAX_RECHWP3, 10},        {SCAN_LIMIT_PCRE_MATCH_LIMIT, 11},
      {SCAN_LIMIT_PCRE_RECMATCH_LIMIT, 12}, {SCAN_LIMIT_PCRE_MAX_FILESIZE, uint64_t(1) << 30},
      {SCAN_LIMIT_MAX_DIR_RECURSION, 13},
  };
  EXPECT_EQ(settings.engineLimits, limits);
  // Repeating a category or database option adds to its list in the order given, unlike a repeated
  // limit, where the last one counts. The extra parentheses keep the macro from splitting the
  // braces at their commas.
  EXPECT_EQ(settings.puaExcludes, (std::vector<std::string>{"Win", "Andr"}));
  EXPECT_EQ(settings.puaIncludes, (std::vector<std::string>{"Tool"}));
  // Must hold before the two elements are indexed below.
  ASSERT_EQ(settings.databases.size(), 2u);
  EXPECT_EQ(fs::u8path(settings.databases[0]).filename(), "a.ndb");
  EXPECT_EQ(fs::u8path(settings.databases[1]).filename(), "b.hsb");
}

// A value clamscan refuses is refused with one line naming the option, the
// value and what the option takes.
TEST(EngineOptions, BadEngineValuesAreOneLineNamingTheOptionTheValueAndWhatIsAllowed) {
  // 4294967296 is 2^32, one more than a count may be. Counts take no suffix, so 5k is refused,
  // while sizes take K, M or G but not x. A null error means that only the refusal is checked, not
  // its text.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--scan-pe=maybe", "p"}, "option --scan-pe: expected yes or no, not maybe"},
      {{"--detect-pua=2", "p"}, "option --detect-pua: expected yes or no, not 2"},
      {{"--max-files=abc", "p"}, "option --max-files: expected a whole number from 0 to 4294967295, not abc"},
      {{"--max-files=-1", "p"}, "option --max-files: expected a whole number from 0 to 4294967295, not -1"},
      {{"--max-files=5k", "p"}, "option --max-files: expected a whole number from 0 to 4294967295, not 5k"},
      {{"--max-recursion=4294967296", "p"},
       "option --max-recursion: expected a whole number from 0 to 4294967295, not 4294967296"},
      {{"--max-embeddedpe=5x", "p"},
       "option --max-embeddedpe: expected a size (a number, K, M or G after it) from 0 to "
       "9223372036854775807, not 5x"},
      {{"--exclude-pua=Win.Tool", "p"},
       "option --exclude-pua: expected a PUA category (a name without dots), not Win.Tool"},
      {{"--max-scantime", "p"}, nullptr},  // "p" is taken as the value: no PATH remains
  };
  for (const auto& c : cases) {
    ScanOptions options;
    std::string error;
    EXPECT_FALSE(ParseScanOptions(c.args, options, error)) << c.args[0];
    // The null row has to be skipped, as comparing a std::string with a null pointer is undefined.
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.args[0];
    }
    // Checked for the null row too, so its message must also fit on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}
