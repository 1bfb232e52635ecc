// The one table from engine outcomes to object events that the scan follows.
#include <stdint.h>

#include <set>

#include <gtest/gtest.h>

#include "protocol/ScanMessages.h"
#include "protocol/ThreatTable.h"
#include "scanner/engines/OutcomeEvents.h"

namespace {

// Checks the array OutcomeEventTable returns and the lookup EventForOutcome makes in it. The first
// test shows that outcomes and rows pair up one to one and fixes which events count as found; the
// second derives each row's count from ScanEventKindOf, so the two tables cannot drift apart
// unnoticed. No scan is run.
TEST(OutcomeTable, EveryOutcomeHasOneRowAndOnlyThreatsCountAsFound) {
  size_t count = 0;
  const OutcomeEvent* table = OutcomeEventTable(count);
  std::set<int> outcomes;
  std::set<uint32_t> found;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(outcomes.insert(int(table[i].outcome)).second) << "outcome listed twice";
    if (table[i].count == OutcomeCount::Found) found.insert(table[i].eventCode);
    // Compares addresses: the lookup must return the row itself, not an equal copy.
    EXPECT_EQ(&EventForOutcome(table[i].outcome), &table[i]);
  }
  // With no duplicates, this count means no outcome is missing, as long as ArchiveMember is the
  // last enumerator and the values run from 0 without gaps.
  EXPECT_EQ(count, size_t(EngineOutcome::ArchiveMember) + 1);
  EXPECT_EQ(found, (std::set<uint32_t>{SCAN_EV_INFECTED, SCAN_EV_SUSPICION, SCAN_EV_ENCRYPTED,
                                       SCAN_EV_PASSWORD_PROTECTED}));
  EXPECT_EQ(EventForOutcome(EngineOutcome::Corrupted).eventCode, uint32_t(SCAN_EV_CORRUPTED));
  EXPECT_EQ(EventForOutcome(EngineOutcome::SizeSkipped).eventCode, uint32_t(SCAN_EV_SKIPPED_BY_MINSIZE));
  EXPECT_EQ(EventForOutcome(EngineOutcome::LimitSkipped).eventCode, uint32_t(SCAN_EV_NOT_PROCESSED));
  EXPECT_EQ(EventForOutcome(EngineOutcome::ReadError).eventCode, uint32_t(SCAN_EV_PROCESSING_ERROR));
  EXPECT_EQ(EventForOutcome(EngineOutcome::ArchiveMember).eventCode, uint32_t(SCAN_EV_ARCHIVE));
}

// How each outcome counts is its event's kind in the threat table.
TEST(OutcomeTable, EachRowCountsAsItsEventsKind) {
  size_t count = 0;
  const OutcomeEvent* table = OutcomeEventTable(count);
  for (size_t i = 0; i < count; ++i) {
    const ScanEventKind kind = ScanEventKindOf(table[i].eventCode);
    // Any kind not named here is expected to count as Clean.
    const OutcomeCount expected = kind == ScanEventKind::Detection      ? OutcomeCount::Found
                                  : kind == ScanEventKind::Error        ? OutcomeCount::Error
                                  : kind == ScanEventKind::NotProcessed ? OutcomeCount::NotProcessed
                                                                        : OutcomeCount::Clean;
    EXPECT_EQ(int(table[i].count), int(expected)) << table[i].eventCode;
  }
  // The loop only proves that the tables agree; these fixed values also catch both being changed
  // alike.
  EXPECT_EQ(EventForOutcome(EngineOutcome::Detected).count, OutcomeCount::Found);
  EXPECT_EQ(EventForOutcome(EngineOutcome::Corrupted).count, OutcomeCount::Clean);
  EXPECT_EQ(EventForOutcome(EngineOutcome::ArchiveMember).count, OutcomeCount::Clean);
  EXPECT_EQ(EventForOutcome(EngineOutcome::LimitSkipped).count, OutcomeCount::NotProcessed);
  EXPECT_EQ(EventForOutcome(EngineOutcome::ReadError).count, OutcomeCount::Error);
}

}  // namespace
