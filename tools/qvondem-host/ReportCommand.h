// qvondem-host report: prints the records of a report journal in order.
#pragma once

#include "tools/qvondem-host/CommandLine.h"

// The exit status: 0 printed, 2 the file cannot be read or is no report.
int RunReportCommand(const ReportOptions& options);
