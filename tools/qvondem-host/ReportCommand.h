// qvondem-host report: prints the records of a report journal in order.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "tools/qvondem-host/CommandLine.h"

struct JrnRecord;

// The text of the records in the chosen format (JSON: one array of
// {"type":T,"fields":[f0..f5]}, the 32-bit fields 0, 1, 2 and 4 as numbers,
// the UTF-16 fields 3 and 5 as strings, null for an empty field).
std::string FormatReport(const std::vector<JrnRecord>& records, ReportFormat format);

// The exit status: 0 printed, 2 the file cannot be read or is no report.
int RunReportCommand(const ReportOptions& options);
