#include "scanner/engines/OutcomeEvents.h"

#include "protocol/ScanMessages.h"
#include "protocol/ThreatTable.h"

namespace {

// How the scan counts an outcome follows from its event's kind in the threat
// table: a detection is found, an error an error, a limit not processed, and
// everything else an object scanned.
constexpr OutcomeEvent Row(EngineOutcome outcome, uint32_t eventCode) {
  const ScanEventKind kind = ScanEventKindOf(eventCode);
  return {outcome, eventCode,
          kind == ScanEventKind::Detection      ? OutcomeCount::Found
          : kind == ScanEventKind::Error        ? OutcomeCount::Error
          : kind == ScanEventKind::NotProcessed ? OutcomeCount::NotProcessed
                                                : OutcomeCount::Clean};
}

const OutcomeEvent kTable[] = {
    Row(EngineOutcome::Clean, SCAN_EV_OK),
    Row(EngineOutcome::Detected, SCAN_EV_INFECTED),
    Row(EngineOutcome::Heuristic, SCAN_EV_SUSPICION),
    Row(EngineOutcome::Encrypted, SCAN_EV_ENCRYPTED),
    Row(EngineOutcome::PasswordProtected, SCAN_EV_PASSWORD_PROTECTED),
    Row(EngineOutcome::Corrupted, SCAN_EV_CORRUPTED),
    Row(EngineOutcome::LimitSkipped, SCAN_EV_NOT_PROCESSED),
    Row(EngineOutcome::SizeSkipped, SCAN_EV_SKIPPED_BY_MINSIZE),
    Row(EngineOutcome::ReadError, SCAN_EV_PROCESSING_ERROR),
    Row(EngineOutcome::ArchiveMember, SCAN_EV_ARCHIVE),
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
