// The tree the whole-scan benchmarks scan, made at run time by one
// deterministic generator: nested folders of files of 1 to 64 KiB with
// pseudo-random content, and a few copies of the anti-virus test file, whose
// text is put together at run time from pieces.
#pragma once

#include <string>

struct ScanTree {
  std::string root;       // the whole tree
  std::string leafRoot;   // its first leaf folder: the tree of the trace-file row
  long files = 0;         // regular files in the whole tree
  unsigned long long bytes = 0;
  long infected = 0;      // test files among them
  long leafFiles = 0;
  long leafInfected = 0;
};

// Writes a tree of `files` files (100 to a leaf folder, 10 leaves to a top
// folder) under `folder`, then flushes it to the disk so that no write-back
// runs while it is scanned. False when a file cannot be written.
bool MakeScanTree(const std::string& folder, long files, ScanTree& tree, std::string& error);

// Reads every file of the tree once, so that the runs that follow find it in
// the page cache.
void WarmScanTree(const ScanTree& tree);
