// One whole scan of a folder tree, through the component or through the scan
// task with a receiver that does nothing, each checked against what the tree
// holds: the final statistics must count its files, bytes and test files.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "bench/ComponentRig.h"
#include "protocol/ScanSettings.h"

// What a scan of a tree must find. bytes ~0: not checked (an engine that
// counts what it reads in its own way).
struct ScanExpectation {
  long files = 0;
  unsigned long long bytes = ~0ull;
  long infected = 0;
};

// The scan task's settings for `root`, with every other field as `base` has it.
std::vector<uint8_t> ScanSettingsFor(const std::string& root, ScanSettings base = ScanSettings());

// Empty when the statistics buffer is final and matches, else what is wrong.
std::string CheckStatistics(const std::vector<uint8_t>& buffer, const ScanExpectation& expected);

// A scan through the component: a new instance started with `settings` as its
// scan task's settings, a report at the default level in `reportFile`, the
// infected-object event forwarded; waits for the final state and ends the
// instance. Empty on success, else what went wrong.
std::string ComponentScan(ComponentRig& rig, const std::vector<uint8_t>& settings,
                          const std::string& reportFile, const ScanExpectation& expected);

// The same scan task started with `settings`, its only receiver one that
// notices the end of the scan and keeps the last statistics.
std::string NullReceiverScan(const std::vector<uint8_t>& settings, const ScanExpectation& expected);
