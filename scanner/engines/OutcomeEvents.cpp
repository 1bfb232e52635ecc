#include "scanner/engines/OutcomeEvents.h"

#include "protocol/ScanMessages.h"

namespace {

const OutcomeEvent kTable[] = {
    {EngineOutcome::Clean, SCAN_EV_OK, OutcomeCount::Clean},
    {EngineOutcome::Detected, SCAN_EV_INFECTED, OutcomeCount::Found},
    {EngineOutcome::Heuristic, SCAN_EV_SUSPICION, OutcomeCount::Found},
    {EngineOutcome::Encrypted, SCAN_EV_ENCRYPTED, OutcomeCount::Found},
    {EngineOutcome::PasswordProtected, SCAN_EV_PASSWORD_PROTECTED, OutcomeCount::Found},
    {EngineOutcome::Corrupted, SCAN_EV_CORRUPTED, OutcomeCount::Clean},
    {EngineOutcome::LimitSkipped, SCAN_EV_NOT_PROCESSED, OutcomeCount::NotProcessed},
    {EngineOutcome::SizeSkipped, SCAN_EV_SKIPPED_BY_MINSIZE, OutcomeCount::NotProcessed},
    {EngineOutcome::ReadError, SCAN_EV_PROCESSING_ERROR, OutcomeCount::Error},
    {EngineOutcome::ArchiveMember, SCAN_EV_ARCHIVE, OutcomeCount::Clean},
};

}  // namespace

const OutcomeEvent& EventForOutcome(EngineOutcome outcome) {
  for (const OutcomeEvent& row : kTable) {
    if (row.outcome == outcome) return row;
  }
  return kTable[0];  // not reached: every outcome has a row
}

const OutcomeEvent* OutcomeEventTable(size_t& count) {
  count = sizeof kTable / sizeof kTable[0];
  return kTable;
}
