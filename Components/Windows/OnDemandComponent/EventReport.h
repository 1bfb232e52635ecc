// The event report: the filter table that decides which scan events are
// written and with which record type, and the database layout.
#pragma once

#include <stdint.h>

#include "host/jrn.h"
#include "protocol/ReportFields.h"

struct EventFilterRow {
  uint32_t code;
  int32_t levelBits;     // written only when levelBits AND the report mask is 0
  int32_t recordType[2]; // record type for report column 0 and column 1
};

enum { kEventFilterRowCount = 44 };
extern const EventFilterRow EventFilterTable[kEventFilterRowCount];

// Report masks and columns chosen by the report level.
enum : int32_t {
  REPORT_MASK_LEVEL_SET = -2,   // 0xFFFFFFFE, level not zero
  REPORT_MASK_LEVEL_ZERO = -4,  // 0xFFFFFFFC, level zero
};

// The database layout passed to CJrnDB::Create: six fields, three indexes.
// The fields are those of protocol/ReportFields.h, in its order.
enum { kReportFieldCount = REPORT_FIELD_COUNT, kReportIndexCount = 3, kReportOption1 = 2, kReportOption2 = 4 };
extern const TJrnField kReportFields[kReportFieldCount];
extern const TJrnIndex kReportIndexes[kReportIndexCount];
