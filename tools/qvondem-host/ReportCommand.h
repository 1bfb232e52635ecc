// qvondem-host report: prints the records of a report journal in order.
#pragma once

#include "tools/qvondem-host/CommandLine.h"

// The exit status: 0 printed (a torn last record is noted on standard
// error); 2 the file cannot be read, is no regular file or no report, or
// holds damage before a later record (each damaged stretch is named on
// standard error with its offset, and the records after it are printed).
int RunReportCommand(const ReportOptions& options);
