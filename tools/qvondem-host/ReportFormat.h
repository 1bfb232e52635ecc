// The records of a report journal as text: a table for people, JSON or CSV
// for programs.
//
// JSON: one array of {"type":T,"fields":[f0,f1,f2,f3,f4,f5]}; the 32-bit
// fields 0, 1, 2 and 4 are numbers, the UTF-16 fields 3 and 5 strings (up to
// their NUL); a field that is empty or missing, or a number field that is not
// 4 bytes, is null. CSV: a header line, then type and the six fields.
#pragma once

#include <string>
#include <vector>

#include "tools/qvondem-host/CommandLine.h"

struct JrnRecord;

std::string FormatReport(const std::vector<JrnRecord>& records, ReportFormat format);

// The same text a piece at a time, so that a journal of any size is printed
// holding one record: the text before the first record, one record (its
// 0-based place among the records printed), the text after `count` records.
std::string FormatReportBegin(ReportFormat format);
std::string FormatReportRecord(const JrnRecord& record, size_t index, ReportFormat format);
std::string FormatReportEnd(ReportFormat format, size_t count);
