// Checks, before anything is scanned, that an output file of the scan can be
// written, so that a run that could not keep its results ends at once.
#pragma once

#include <string>

// True when `path` can be written: a file that exists is opened for appending
// (never truncated) and closed; a missing one is created and removed again.
// A folder, a pipe without a reader or a path in a missing folder fail, with
// the system's reason in `reason`.
bool CheckOutputFile(const std::string& path, std::string& reason);
