// The six fields of an event report record, in record order, with the names
// every reader of the report uses for them (the report command's JSON keys and
// CSV columns).
#pragma once

#include <stddef.h>

enum ReportField : int {
  REPORT_FIELD_OBJECT = 0,  // 32-bit: the object's number in the scan (the event's first parameter)
  REPORT_FIELD_EVENT = 1,   // 32-bit: the event code
  REPORT_FIELD_KIND = 2,    // 32-bit: what the object is (file, folder, link, other)
  REPORT_FIELD_PATH = 3,    // UTF-16 text: the object's path
  REPORT_FIELD_VALUE = 4,   // 32-bit: the detail's value
  REPORT_FIELD_DETAIL = 5,  // UTF-16 text: the detail (a detection name, a reason, ...)
  REPORT_FIELD_COUNT = 6,
};

struct ReportFieldInfo {
  ReportField field;
  const char* name;
  bool text;  // UTF-16 text; otherwise a 32-bit number
};

constexpr ReportFieldInfo kReportFieldTable[REPORT_FIELD_COUNT] = {
    {REPORT_FIELD_OBJECT, "object", false},   {REPORT_FIELD_EVENT, "eventCode", false},
    {REPORT_FIELD_KIND, "objectKind", false}, {REPORT_FIELD_PATH, "path", true},
    {REPORT_FIELD_VALUE, "value", false},     {REPORT_FIELD_DETAIL, "detail", true},
};

constexpr const char* ReportFieldName(ReportField field) { return kReportFieldTable[field].name; }
