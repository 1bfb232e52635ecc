// qvondem-host scan: loads the component, starts a scan with the settings
// built from the options and drives it until it is over.
#pragma once

#include "tools/qvondem-host/CommandLine.h"

// The exit status: 0 nothing found, 1 threats found, 2 failure.
int RunScanCommand(const ScanOptions& options);
