// The tool's host callbacks: what each event the component forwards becomes
// (the FOUND and ERROR lines, the counts, the machine-readable results), by
// the threat table.
#include <stdint.h>

#include <fstream>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ScanMessages.h"
#include "protocol/ScanWire.h"
#include "tests/support/TempDir.h"
#include "tools/qvondem-host/ToolSink.h"

namespace {

// The custom command the component sends for a forwarded event.
std::vector<uint8_t> ForwardedEvent(uint32_t code, const std::u16string& path, const std::u16string& detail) {
  // Builds the payload as three items in a fixed order: the file object with its path, the event
  // code, and the detail text. The code therefore appears twice in the payload, as the record's
  // own code and as the value of the SCAN_ITEM_EVENT item.
  ScanEventRecord event;
  event.code = code;
  event.param1 = 1;
  ScanEventItem object;
  object.tag = SCAN_ITEM_OBJECT;
  object.value = SCAN_OBJECT_FILE;
  object.hasText = true;
  object.text = path;
  ScanEventItem again;
  again.tag = SCAN_ITEM_EVENT;
  again.value = code;
  ScanEventItem item;
  item.tag = SCAN_ITEM_DETAIL;
  item.hasText = true;
  item.text = detail;
  event.items = {object, again, item};
  const std::vector<uint8_t> payload = EncodeScanEvent(event);
  // The command frames the payload with a header: the event code again, then the payload's length
  // in bytes, then the payload itself. The length is taken from the encoded bytes, so it stays
  // right when the path or detail changes.
  ScanByteWriter out;
  out.U32(code);
  out.U32(uint32_t(payload.size()));
  out.Bytes(payload.data(), payload.size());
  return out.Result();
}

// Binary mode keeps line ends as written, so an expected "\n" is compared byte for byte on each
// platform. A file that cannot be opened reads as "", the same as an empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ToolSink, EachForwardedEventBecomesItsLineAndCount) {
  const struct {
    uint32_t code;
    const char* line;  // what the log holds ("" for nothing)
    uint32_t found, errors, deleted, actionsFailed;
    size_t detections;
  } cases[] = {
      {SCAN_EV_INFECTED, "/s/x.com: Eicar-Test-Signature FOUND\n", 1, 0, 0, 0, 1},
      {SCAN_EV_WARNING, "/s/x.com: Eicar-Test-Signature FOUND\n", 1, 0, 0, 0, 1},
      {SCAN_EV_SUSPICION, "/s/x.com: Eicar-Test-Signature FOUND\n", 1, 0, 0, 0, 1},
      {SCAN_EV_ENCRYPTED, "/s/x.com: Eicar-Test-Signature FOUND\n", 1, 0, 0, 0, 1},
      {SCAN_EV_PASSWORD_PROTECTED, "/s/x.com: Eicar-Test-Signature FOUND\n", 1, 0, 0, 0, 1},
      {SCAN_EV_PROCESSING_ERROR, "/s/x.com: Eicar-Test-Signature ERROR\n", 0, 1, 0, 0, 0},
      {SCAN_EV_DELETED, "/s/x.com: Removed.\n", 0, 0, 1, 0, 0},
      {SCAN_EV_CANT_BE_DELETED, "/s/x.com: not deleted: Eicar-Test-Signature\n", 0, 0, 0, 1, 0},
      {SCAN_EV_NOT_PROCESSED, "", 0, 0, 0, 0, 0},
      {SCAN_EV_OK, "", 0, 0, 0, 0, 0},
  };
  // Folder, console, results and sink are new for each row, so the expected counts are those of
  // one event and not running totals.
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    ScanOptions options;
    options.infectedOnly = true;  // as the console
    HostLog hostLog;
    Console console(false, Verbosity::InfectedOnly);
    std::string reason;
    // A failed ASSERT leaves the test function, so the rows after it are not run; the EXPECT
    // checks below let the loop go on.
    ASSERT_TRUE(console.OpenLog(dir.File("log"), reason)) << reason;
    ScanResults results;
    ToolSink sink(options, hostLog, console, results);

    // Path and detail are the same on each row, so the expected lines differ only by the code: a
    // deletion gives "Removed." without the detail, a failed one ends with it.
    const std::vector<uint8_t> command = ForwardedEvent(c.code, u"/s/x.com", u"Eicar-Test-Signature");
    std::vector<uint8_t> reply;
    // The result is false for each code in the table, also for those that write no line and count
    // nothing.
    EXPECT_FALSE(sink.OnCustomCommand(nullptr, command.data(), (unsigned long)command.size(), 0, reply))
        << c.code;

    // The console is still open here, so the line must have reached the file by the time the
    // callback returns.
    EXPECT_EQ(ReadAll(dir.File("log")), c.line) << c.code;
    const EventCounts counts = sink.Counts();
    EXPECT_EQ(counts.found, c.found) << c.code;
    EXPECT_EQ(counts.errors, c.errors) << c.code;
    EXPECT_EQ(counts.deleted, c.deleted) << c.code;
    EXPECT_EQ(counts.actionsFailed, c.actionsFailed) << c.code;
    // A processing error raises the error count but adds no detection; only the five FOUND rows
    // expect one.
    EXPECT_EQ(results.Detections().size(), c.detections) << c.code;
  }
}

// The tool asks for every detection, error and object not processed of the
// threat table, and for what became of each detection, besides what --forward
// names; for the clean files when it prints their OK lines, and for each
// object begun with -v.
TEST(ToolSink, TheToolAsksForEveryDetectionAndError) {
  ScanOptions infectedOnly;
  infectedOnly.infectedOnly = true;
  // The list starts with two codes to show how AddShownEvents merges: they keep their place at the
  // front, INFECTED is not added twice, and 13 codes follow.
  std::vector<uint32_t> forward = {SCAN_EV_OK, SCAN_EV_INFECTED};
  AddShownEvents(forward, infectedOnly);
  // Vector equality also fixes the order of the added codes. OK is here only because the caller
  // had put it in, as infectedOnly is set.
  EXPECT_EQ(forward, (std::vector<uint32_t>{SCAN_EV_OK, SCAN_EV_INFECTED, SCAN_EV_WARNING, SCAN_EV_SUSPICION,
                                            SCAN_EV_ENCRYPTED, SCAN_EV_PASSWORD_PROTECTED,
                                            SCAN_EV_PROCESSING_ERROR, SCAN_EV_NOT_PROCESSED,
                                            SCAN_EV_SKIPPED_BY_MINSIZE, SCAN_EV_DELETED,
                                            SCAN_EV_CANT_BE_DELETED, SCAN_EV_QUARANTINED,
                                            SCAN_EV_NOT_QUARANTINED, SCAN_EV_BACKUPPED,
                                            SCAN_EV_NOT_BACKUPPED}));
  std::vector<uint32_t> quiet;
  // The same options object is used again, now without infectedOnly, so suppressOk alone must keep
  // OK out.
  infectedOnly.infectedOnly = false;
  infectedOnly.suppressOk = true;
  AddShownEvents(quiet, infectedOnly);
  EXPECT_EQ(std::count(quiet.begin(), quiet.end(), SCAN_EV_OK), 0);
  EXPECT_EQ(std::count(quiet.begin(), quiet.end(), SCAN_EV_START_SCAN_OBJECT), 0);
  std::vector<uint32_t> plain;
  ScanOptions verbose;
  verbose.verbose = true;
  AddShownEvents(plain, verbose);
  // A count of 1 checks both that the code was added and that it was added only once.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), SCAN_EV_OK), 1);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), SCAN_EV_START_SCAN_OBJECT), 1);
}

// Without -i a clean file is an OK line, as in clamscan; with -v an object
// begun is "Scanning PATH" and one not processed is named with its reason.
TEST(ToolSink, OkAndVerboseLines) {
  const struct {
    bool verbose, suppressOk;
    uint32_t code;
    const char* line;
  } cases[] = {
      {false, false, SCAN_EV_OK, "/s/x.com: OK\n"},
      {false, true, SCAN_EV_OK, ""},
      {false, false, SCAN_EV_NOT_PROCESSED, ""},
      {true, false, SCAN_EV_NOT_PROCESSED, "/s/x.com: Eicar-Test-Signature SKIPPED\n"},
      {true, false, SCAN_EV_START_SCAN_OBJECT, "Scanning /s/x.com\n"},
      {false, false, SCAN_EV_START_SCAN_OBJECT, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    ScanOptions options;
    options.verbose = c.verbose;
    options.suppressOk = c.suppressOk;
    HostLog hostLog;
    // The console stays at Normal on each row, also where options.verbose is set, so the
    // differences between rows come from the options and the code.
    Console console(false, Verbosity::Normal);
    std::string reason;
    ASSERT_TRUE(console.OpenLog(dir.File("log"), reason)) << reason;
    ScanResults results;
    ToolSink sink(options, hostLog, console, results);
    const std::vector<uint8_t> command = ForwardedEvent(c.code, u"/s/x.com", u"Eicar-Test-Signature");
    std::vector<uint8_t> reply;
    sink.OnCustomCommand(nullptr, command.data(), static_cast<unsigned long>(command.size()), 0, reply);
    EXPECT_EQ(ReadAll(dir.File("log")), c.line) << c.code;
    // An object not processed is recorded with or without verbose: both such rows expect one
    // skipped entry, though only the verbose one expects a line.
    EXPECT_EQ(results.Skipped().size(), c.code == SCAN_EV_NOT_PROCESSED ? 1u : 0u) << c.code;
  }
}

}  // namespace
