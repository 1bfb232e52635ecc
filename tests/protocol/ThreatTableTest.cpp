// The threat table (which events are detections, errors, not processed) and
// the six report fields with their names.
#include <stdint.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "protocol/ReportFields.h"
#include "protocol/ScanMessages.h"
#include "protocol/ThreatTable.h"

namespace {

TEST(ThreatTable, EachEventHasItsKind) {
  // The last rows, 0 and 999, are codes the table does not list; the lookup must answer Other for
  // them instead of failing.
  const struct {
    uint32_t code;
    ScanEventKind kind;
  } cases[] = {
      {SCAN_EV_INFECTED, ScanEventKind::Detection},
      {SCAN_EV_WARNING, ScanEventKind::Detection},
      {SCAN_EV_SUSPICION, ScanEventKind::Detection},
      {SCAN_EV_ENCRYPTED, ScanEventKind::Detection},
      {SCAN_EV_PASSWORD_PROTECTED, ScanEventKind::Detection},
      {SCAN_EV_PROCESSING_ERROR, ScanEventKind::Error},
      {SCAN_EV_NOT_PROCESSED, ScanEventKind::NotProcessed},
      {SCAN_EV_SKIPPED_BY_MINSIZE, ScanEventKind::NotProcessed},
      // Clean objects, members, broken files, starts and what became of a
      // detection are none of these.
      {SCAN_EV_OK, ScanEventKind::Other},
      {SCAN_EV_ARCHIVE, ScanEventKind::Other},
      {SCAN_EV_CORRUPTED, ScanEventKind::Other},
      {SCAN_EV_START_SCAN_OBJECT, ScanEventKind::Other},
      {SCAN_EV_DELETED, ScanEventKind::Other},
      {SCAN_EV_QUARANTINED, ScanEventKind::Other},
      {SCAN_EV_CANT_BE_DELETED, ScanEventKind::Other},
      {SCAN_EV_NOT_QUARANTINED, ScanEventKind::Other},
      {SCAN_EV_NOT_DISINFECTED, ScanEventKind::Other},
      {SCAN_EV_TASK_FINISHED, ScanEventKind::Other},
      {0, ScanEventKind::Other},
      {999, ScanEventKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanEventKindOf(c.code), c.kind) << c.code;
    // Detection is wider than infected: warnings, suspicions, encrypted and password-protected
    // objects count too, and both functions must agree on that.
    EXPECT_EQ(IsDetectionEvent(c.code), c.kind == ScanEventKind::Detection) << c.code;
  }
}

TEST(ThreatTable, EveryCodeIsListedOnceAndNoneAsOther) {
  std::set<uint32_t> codes;
  for (const ScanEventClass& row : kScanEventClasses) {
    // insert reports false in its second member when the code is already in the set, which exposes
    // a duplicate row.
    EXPECT_TRUE(codes.insert(row.code).second) << row.code << " listed twice";
    // Other is already the answer for a code without a row, so a row saying so would add nothing.
    EXPECT_NE(row.kind, ScanEventKind::Other) << row.code;
  }
  // Five detections, one error and two not-processed events. A new row changes this number and
  // also needs a case in the test above.
  EXPECT_EQ(codes.size(), 8u);
}

TEST(ReportFields, SixFieldsInRecordOrderWithTheirNames) {
  const struct {
    ReportField field;
    const char* name;
    bool text;
  } expected[] = {
      {REPORT_FIELD_OBJECT, "object", false}, {REPORT_FIELD_EVENT, "eventCode", false},
      {REPORT_FIELD_KIND, "objectKind", false}, {REPORT_FIELD_PATH, "path", true},
      {REPORT_FIELD_VALUE, "value", false},  {REPORT_FIELD_DETAIL, "detail", true},
  };
  // This stops the test before the loop could index past the six expected rows.
  ASSERT_EQ(int(REPORT_FIELD_COUNT), 6);
  for (int i = 0; i < REPORT_FIELD_COUNT; ++i) {
    // The enum value doubles as the table index, so reordering either one alone would give fields
    // the wrong names.
    EXPECT_EQ(int(expected[i].field), i);
    EXPECT_EQ(kReportFieldTable[i].field, expected[i].field) << i;
    EXPECT_STREQ(kReportFieldTable[i].name, expected[i].name) << i;
    EXPECT_STREQ(ReportFieldName(expected[i].field), expected[i].name) << i;
    EXPECT_EQ(kReportFieldTable[i].text, expected[i].text) << i;
  }
}

}  // namespace
