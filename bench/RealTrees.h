// Copies of real trees nobody here wrote (by default /usr/include and
// /usr/share), for the rows that scan what users scan.
#pragma once

#include <string>
#include <vector>

// Copies each of `sources` into `root` (made when missing), or the folders
// QV_BENCH_TREES names (separated by ':') when it is set. False, with the
// folder in `error`, when one cannot be copied.
bool CopyRealTrees(const std::string& root, std::vector<std::string> sources, std::string& error);
