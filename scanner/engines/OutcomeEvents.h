// The one table that turns an engine's outcome into the event the scan task
// posts, and says whether the outcome counts as a threat found (the host's exit
// status, the statistics' infected count) and whether it is a question for
// the host. The tool's README holds the same table.
#pragma once

#include <stdint.h>

#include "scanner/engines/ScanEngine.h"

enum class OutcomeCount {
  Clean,         // counted as an object scanned, nothing else
  Found,         // a threat: counted infected, the host is asked what to do
  NotProcessed,  // counted not processed
  Error,         // counted as a processing error
};

struct OutcomeEvent {
  EngineOutcome outcome;
  uint32_t eventCode;  // SCAN_EV_*
  OutcomeCount count;
};

// The row for `outcome`; every outcome has one.
const OutcomeEvent& EventForOutcome(EngineOutcome outcome);
// All rows, in table order, for the tests and the README check.
const OutcomeEvent* OutcomeEventTable(size_t& count);
