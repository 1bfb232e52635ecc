/*
 * Fills `root` by shelling out to cp once per source folder, stopping at the first that leaves no
 * copy behind.
 */
#include "bench/RealTrees.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool CopyRealTrees(const std::string& root, std::vector<std::string> sources, std::string& error) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (const char* trees = getenv("QV_BENCH_TREES")) {
    sources.clear();
    std::string list = trees;
    for (size_t start = 0; start <= list.size();) {
      // A missing colon is clamped to the list's end, so the last name is kept; empty pieces are
      // dropped, so "/a::/b" gives /a and /b.
      const size_t colon = std::min(list.find(':', start), list.size());
      if (colon > start) sources.push_back(list.substr(start, colon - start));
      start = colon + 1;
    }
  }
  for (const std::string& source : sources) {
    const std::string command = "cp -R --no-preserve=all '" + source + "' '" + root + "/' 2>/dev/null";
    // cp also returns non-zero when it could not copy some of the files, so a partial copy is
    // accepted as long as the folder arrived: for /usr/include that is `root`/include.
    if (system(command.c_str()) != 0 && !fs::exists(root + source.substr(source.rfind('/')))) {
      error = "cannot copy " + source;
      return false;
    }
  }
  return true;
}
