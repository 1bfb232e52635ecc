// What the tool learns from, and sets in, the stand-in host libraries beside
// the component's own calls: the scan engine of the last scan, the report
// library's write failures, the trace settings in the framework's registry,
// and loading the engine ahead of the scan. The real host's libraries would
// give these through their own means; here they come from the stand-ins'
// control interfaces, and this file is the only part of the tool that uses
// them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "scanner/EngineReport.h"

// The scan engine of the last scan task and its scan threads, as the scanner
// describes them.
EngineReport LastScanEngine();

// The files the last scan task is still reading (UTF-8 paths).
std::vector<std::string> ObjectsStillBeingRead();

// Loads the engine the scan settings (chunk 1005's data) ask for before any
// thread is started. False with the reason when it cannot be made.
bool PreloadScanEngine(const std::vector<uint8_t>& settings, std::string& error);
// Frees the engine loaded ahead once the scan is over.
void ReleasePreloadedScanEngine();

// Report files that could not be created and records that could not be
// written, in this process so far.
struct ReportWriteFailures {
  uint32_t creates = 0;
  uint32_t inserts = 0;
};
ReportWriteFailures ReportFailuresSoFar();

// The trace file and level the component reads when its first instance is
// made (an empty file and no level leave them unset).
void SetTraceSettings(const std::string& file, bool hasLevel, uint32_t level);
