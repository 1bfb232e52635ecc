// The one table that turns an engine's outcome into the event the scan task
// posts. How the outcome counts (a threat found: the host's exit status, the
// statistics' infected count and the question to the host; an error; not
// processed) comes from the event's kind in protocol/ThreatTable.h. The tool's
// README holds the same table.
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
