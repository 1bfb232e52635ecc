// Which object events are detections, which are errors and which say that an
// object was not processed. The one answer for the scanner's counts (through
// its outcome table), the host's FOUND and ERROR lines, its summary and exit
// status, and the JSON and SARIF results.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "protocol/ScanMessages.h"

enum class ScanEventKind {
  Other,         // everything else: starts, clean objects, members, actions
  Detection,     // a threat: a FOUND line, counted found, exit status 1
  Error,         // the object could not be scanned: an ERROR line, exit status 2
  NotProcessed,  // left out by a limit: counted not processed
};

struct ScanEventClass {
  uint32_t code;  // SCAN_EV_*
  ScanEventKind kind;
};

// Every event that is not Other. RG_OM_WARNING (105) reports a threat as the
// infected and suspicion events do (the report keeps it at the same level):
// it is a detection, although no engine of this scanner posts it today.
constexpr ScanEventClass kScanEventClasses[] = {
    {SCAN_EV_INFECTED, ScanEventKind::Detection},
    {SCAN_EV_WARNING, ScanEventKind::Detection},
    {SCAN_EV_SUSPICION, ScanEventKind::Detection},
    {SCAN_EV_ENCRYPTED, ScanEventKind::Detection},
    {SCAN_EV_PASSWORD_PROTECTED, ScanEventKind::Detection},
    {SCAN_EV_PROCESSING_ERROR, ScanEventKind::Error},
    {SCAN_EV_NOT_PROCESSED, ScanEventKind::NotProcessed},
    {SCAN_EV_SKIPPED_BY_MINSIZE, ScanEventKind::NotProcessed},
};

constexpr ScanEventKind ScanEventKindOf(uint32_t code) {
  for (const ScanEventClass& row : kScanEventClasses) {
    if (row.code == code) return row.kind;
  }
  return ScanEventKind::Other;
}

constexpr bool IsDetectionEvent(uint32_t code) {
  return ScanEventKindOf(code) == ScanEventKind::Detection;
}
