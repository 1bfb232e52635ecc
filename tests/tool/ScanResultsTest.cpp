// What the machine-readable results make of the events the host receives:
// which are detections, what became of each, which are errors, and the file
// URIs the SARIF log locates them by.
#include <ctype.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ScanMessages.h"
#include "protocol/ScanText.h"
#include "protocol/ThreatTable.h"
#include "tests/support/TempDir.h"
#include "tools/qvondem-host/ScanResults.h"

namespace {

// Builds an event in the item order the tests rely on: item 0 the object with its path, item 1 the
// code once more, item 2 the detail. `number` goes into `param1`, which the second test uses to
// tell scans of one path apart.
ScanEventRecord Event(uint32_t code, const std::u16string& path, const std::u16string& detail = u"",
                      uint32_t number = 0) {
  ScanEventRecord event;
  event.code = code;
  event.param1 = number;
  ScanEventItem object;
  object.tag = SCAN_ITEM_OBJECT;
  object.value = SCAN_OBJECT_FILE;
  object.hasText = true;
  object.text = path;
  ScanEventItem again;
  again.tag = SCAN_ITEM_EVENT;
  again.value = code;
  event.items = {object, again};
  // An empty detail adds no third item, so the results also have to cope with events of two items,
  // such as the deletion of /a below.
  if (!detail.empty()) {
    ScanEventItem item;
    item.tag = SCAN_ITEM_DETAIL;
    item.hasText = true;
    item.text = detail;
    event.items.push_back(item);
  }
  return event;
}

// Feeds 17 events and expects 7 detections and one error. All events carry number 0 here, so only
// the path links an action to its detection. /a shows that a later outcome wins: "not disinfected"
// is followed by "deleted", and "deleted" is what remains.
TEST(ScanResultsTest, DetectionsTheirActionsAndErrors) {
  ScanResults results;
  const struct {
    uint32_t code;
    const char16_t* path;
    const char16_t* detail;
  } events[] = {
      {SCAN_EV_START_SCAN_OBJECT, u"/a", u""},
      {SCAN_EV_INFECTED, u"/a", u"EICAR-Test-File"},
      {SCAN_EV_NOT_DISINFECTED, u"/a", u"EICAR-Test-File"},
      {SCAN_EV_DELETED, u"/a", u""},
      {SCAN_EV_INFECTED, u"/b", u"EICAR-Test-File"},
      {SCAN_EV_NOT_QUARANTINED, u"/b", u"cannot move"},
      {SCAN_EV_SUSPICION, u"/c", u"Heuristics.Something"},
      {SCAN_EV_ENCRYPTED, u"/d", u"Heuristics.Encrypted.Zip"},
      {SCAN_EV_PASSWORD_PROTECTED, u"/e", u"Password"},
      {SCAN_EV_QUARANTINED, u"/f", u"/q/f"},  // no detection of /f: nothing to attach it to
      {SCAN_EV_OK, u"/g", u""},
      {SCAN_EV_NOT_PROCESSED, u"/h", u"larger than the file size limit"},
      {SCAN_EV_PROCESSING_ERROR, u"/i", u"cannot open file: Permission denied"},
      {SCAN_EV_INFECTED, u"/j", u"EICAR-Test-File"},
      {SCAN_EV_CANT_BE_DELETED, u"/j", u"busy"},
      {SCAN_EV_INFECTED, u"/k", u"EICAR-Test-File"},
      {SCAN_EV_QUARANTINED, u"/k", u"/q/k"},
  };
  for (const auto& e : events) results.Event(e.code, Event(e.code, e.path, e.detail));

  struct Expected {
    const char16_t* path;
    uint32_t event;
    const char* action;
  };
  // In the order the detections arrived. A detection with no later action event reads "none", and
  // a failed action has a text of its own.
  const Expected expected[] = {
      {u"/a", SCAN_EV_INFECTED, "deleted"},       {u"/b", SCAN_EV_INFECTED, "quarantine failed"},
      {u"/c", SCAN_EV_SUSPICION, "none"},         {u"/d", SCAN_EV_ENCRYPTED, "none"},
      {u"/e", SCAN_EV_PASSWORD_PROTECTED, "none"}, {u"/j", SCAN_EV_INFECTED, "delete failed"},
      {u"/k", SCAN_EV_INFECTED, "quarantined"},
  };
  std::vector<Detection> detections = results.Detections();
  // Must be an ASSERT: the loop indexes `expected` by the size of `detections`, and a longer list
  // would read past the array.
  ASSERT_EQ(detections.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < detections.size(); ++i) {
    EXPECT_EQ(detections[i].path, expected[i].path) << i;
    EXPECT_EQ(detections[i].event, expected[i].event) << i;
    EXPECT_EQ(detections[i].action, expected[i].action) << i;
  }
  EXPECT_EQ(detections[0].name, u"EICAR-Test-File");
  // Only the processing error of /i counts. The skipped /h and the failed actions on /b and /j are
  // not errors.
  std::vector<ScanError> errors = results.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, u"/i");
  EXPECT_EQ(errors[0].reason, u"cannot open file: Permission denied");
}

// Every detection of the threat table is one, a warning (105) among them, and
// the JSON results name its event.
TEST(ScanResultsTest, EveryDetectionOfTheThreatTableIsADetection) {
  ScanResults results;
  uint32_t number = 0;
  for (const ScanEventClass& row : kScanEventClasses) {
    results.Event(row.code, Event(row.code, u"/o", u"Name", ++number));
  }
  std::vector<uint32_t> seen;
  for (const Detection& d : results.Detections()) seen.push_back(d.event);
  EXPECT_EQ(seen, (std::vector<uint32_t>{SCAN_EV_INFECTED, SCAN_EV_WARNING, SCAN_EV_SUSPICION,
                                         SCAN_EV_ENCRYPTED, SCAN_EV_PASSWORD_PROTECTED}));
  ASSERT_EQ(results.Errors().size(), 1u);

  RunInfo run;
  const nlohmann::json json = ResultsJson(run, results);
  ASSERT_EQ(json["detections"].size(), 5u);
  EXPECT_EQ(json["detections"][1]["event"], "RG_OM_WARNING");
  EXPECT_EQ(json["detections"][1]["path"], "/o");
  const nlohmann::json sarif = ResultsSarif(run, results);
  EXPECT_EQ(sarif["runs"][0]["results"].size(), 5u);
}

// What becomes of an object is what becomes of each of its detections (two
// with --all-match), and of no other scan of the same path (a file named
// twice, scanned by two threads at once, events interleaved).
TEST(ScanResultsTest, AnActionBelongsToEveryDetectionOfItsObjectAndToNoOther) {
  ScanResults results;
  // The `object` column becomes `param1`. Deleting object 1 marks rows 0 and 2 of the expected
  // table, deleting object 2 marks row 1 alone, and the failure for object 3 stays with row 3,
  // though rows 1 and 3 share path and name.
  const struct {
    uint32_t code;
    const char16_t* path;
    const char16_t* detail;
    uint32_t object;
  } events[] = {
      {SCAN_EV_INFECTED, u"/two", u"First.Name", 1},
      {SCAN_EV_INFECTED, u"/twice", u"EICAR-Test-File", 2},
      {SCAN_EV_INFECTED, u"/two", u"Second.Name", 1},
      {SCAN_EV_INFECTED, u"/twice", u"EICAR-Test-File", 3},
      {SCAN_EV_DELETED, u"/twice", u"", 2},
      {SCAN_EV_DELETED, u"/two", u"", 1},
      {SCAN_EV_CANT_BE_DELETED, u"/twice", u"cannot delete: No such file or directory", 3},
  };
  for (const auto& e : events) results.Event(e.code, Event(e.code, e.path, e.detail, e.object));

  // Detections keep their order of arrival; they are not grouped by object.
  const struct {
    const char16_t* path;
    const char16_t* name;
    const char* action;
  } expected[] = {
      {u"/two", u"First.Name", "deleted"},
      {u"/twice", u"EICAR-Test-File", "deleted"},
      {u"/two", u"Second.Name", "deleted"},
      {u"/twice", u"EICAR-Test-File", "delete failed"},
  };
  std::vector<Detection> detections = results.Detections();
  ASSERT_EQ(detections.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < detections.size(); ++i) {
    EXPECT_EQ(detections[i].path, expected[i].path) << i;
    EXPECT_EQ(detections[i].name, expected[i].name) << i;
    EXPECT_EQ(detections[i].action, expected[i].action) << i;
  }
}

TEST(ScanResultsTest, FileUrisEncodeWhatIsNotPlain) {
  const struct {
    std::u16string path;
    const char* uri;
  } cases[] = {
      {u"/data/a.txt", "file:///data/a.txt"},
      {u"/data/with space/100%.txt", "file:///data/with%20space/100%25.txt"},
      {u"/data/#?&=", "file:///data/%23%3F%26%3D"},
      {u"/data/\u00e9", "file:///data/%C3%A9"},
      {std::u16string(u"/data/bad") + char16_t(0xDCFF), "file:///data/bad%FF"},  // a byte that is not UTF-8
#ifdef _WIN32
      {u"C:\\scan\\x y.com", "file:///C:/scan/x%20y.com"},
#else
      // A backslash is a byte of a POSIX name, never a separator; a colon cannot read as a scheme.
      {u"/tmp/..\\..\\etc\\shadow", "file:///tmp/..%5C..%5Cetc%5Cshadow"},
      {u"/data/a:b;c,d+e!f'g(h)i*j@k$l", "file:///data/a%3Ab%3Bc%2Cd%2Be%21f%27g%28h%29i%2Aj%40k%24l"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(FileUri(c.path), c.uri);
}

#ifndef _WIN32
// Every byte a POSIX name can hold: the URI, decoded, gives the name's bytes back.
TEST(ScanResultsTest, AFileUriDecodesToExactlyTheNamesBytes) {
  std::string name = "/";
  for (int byte = 1; byte < 256; ++byte) {
    if (byte != '/') name += char(byte);
  }
  const std::u16string text = NameBytesToUtf16(name);
  const std::string uri = FileUri(text);
  ASSERT_EQ(uri.rfind("file://", 0), 0u);
  std::string decoded;
  for (size_t i = 7; i < uri.size(); ++i) {
    const char c = uri[i];
    ASSERT_TRUE(isalnum(static_cast<unsigned char>(c)) || strchr("-._~/%", c) != nullptr) << "raw byte " << int(c);
    if (c == '%') {
      ASSERT_LT(i + 2, uri.size());
      decoded += char(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += c;
    }
  }
  EXPECT_EQ(decoded, name);
  EXPECT_EQ(UriPath(text), uri.substr(7));
}
#endif

TEST(ScanResultsTest, TimesAreUtcIso8601WithMilliseconds) {
  // The last three digits are the milliseconds, 789. The remaining 1798115696 seconds leave 45296
  // after whole days of 86400, which is 12:34:56.
  const auto epochPlus = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798115696789LL));
  EXPECT_EQ(IsoTime(epochPlus), "2026-12-24T12:34:56.789Z");
  // A default time point is the clock's epoch; its zero milliseconds must still be written with
  // three digits.
  EXPECT_EQ(IsoTime(std::chrono::system_clock::time_point()), "1970-01-01T00:00:00.000Z");
}

}  // namespace

// The engine's database version and build time go into both results files
// when the database has them.
TEST(ScanResultsTest, TheDatabaseVersionAndBuildTimeAreInBothResultsFiles) {
  ScanResults results;
  RunInfo run;
  run.engineName = "libclamav";
  run.engineVersion = "1.4.6";
  run.signaturesKnown = true;
  run.signatures = 8708654;
  run.databaseVersion = 27500;
  run.databaseTime = 1735720200;  // 2025-01-01 08:30:00 UTC
  const nlohmann::json json = ResultsJson(run, results);
  EXPECT_EQ(json["engine"]["signatures"], 8708654);
  EXPECT_EQ(json["engine"]["databaseVersion"], 27500);
  EXPECT_EQ(json["engine"]["databaseBuilt"], "2025-01-01T08:30:00.000Z");
  const nlohmann::json sarif = ResultsSarif(run, results);
  const nlohmann::json& engine = sarif["runs"][0]["tool"]["extensions"][0];
  EXPECT_EQ(engine["name"], "libclamav");
  EXPECT_EQ(engine["version"], "1.4.6");
  EXPECT_EQ(engine["properties"]["databaseVersion"], 27500);
  EXPECT_EQ(engine["properties"]["databaseBuilt"], "2025-01-01T08:30:00.000Z");
  // No engine named: no extension.
  EXPECT_FALSE(ResultsSarif(RunInfo(), results)["runs"][0]["tool"].contains("extensions"));
}

// A detection is in a file as a whole: SARIF's region of a binary file's
// whole content (byte 0, the file's length), the size read when the
// detection came. A name that is no regular file by then keeps a location
// without a region (also the whole file in SARIF); standard input has no
// location. Each rule says what it found and what to do (a code-scanning
// service shows both), and the tool names its home page when the build was
// given one.
TEST(ScanResultsTest, ADetectionIsTheWholeFileInTheSarifLog) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string file = dir.File("x.com");
  std::ofstream(file, std::ios::binary) << std::string(1234, 'x');
  ScanResults results;
  results.Event(SCAN_EV_INFECTED, Event(SCAN_EV_INFECTED, NameBytesToUtf16(file), u"A"));
  results.Event(SCAN_EV_INFECTED, Event(SCAN_EV_INFECTED, NameBytesToUtf16(dir.File("gone.com")), u"B"));
  results.Event(SCAN_EV_INFECTED, Event(SCAN_EV_INFECTED, u"stdin", u"C"));
  RunInfo run;
  run.standardInput = true;
  run.roots = {NameBytesToUtf16(file), NameBytesToUtf16(dir.File("gone.com")), u"-"};
  nlohmann::json log = ResultsSarif(run, results);
  const nlohmann::json& found = log["runs"][0]["results"];
  ASSERT_EQ(found.size(), 3u) << found.dump();
  EXPECT_EQ(found[0]["ruleId"], "A");
  EXPECT_EQ(found[0]["locations"][0]["physicalLocation"]["region"],
            nlohmann::json({{"byteOffset", 0}, {"byteLength", 1234}}));
  EXPECT_EQ(found[1]["ruleId"], "B");
  ASSERT_EQ(found[1]["locations"].size(), 1u);
  EXPECT_FALSE(found[1]["locations"][0]["physicalLocation"].contains("region")) << found[1].dump();
  EXPECT_EQ(found[2]["ruleId"], "C");
  EXPECT_EQ(found[2]["locations"], nlohmann::json::array());
  for (const nlohmann::json& rule : log["runs"][0]["tool"]["driver"]["rules"]) {
    const std::string id = rule["id"];
    EXPECT_NE(rule["fullDescription"]["text"].get<std::string>().find(id), std::string::npos) << rule.dump();
    EXPECT_NE(rule["help"]["text"].get<std::string>().find("--remove"), std::string::npos) << rule.dump();
  }
  EXPECT_FALSE(log["runs"][0]["tool"]["driver"].contains("informationUri"));
  run.homePage = "https://example.org/qvondem";
  log = ResultsSarif(run, results);
  EXPECT_EQ(log["runs"][0]["tool"]["driver"]["informationUri"], "https://example.org/qvondem");
}
