/*
 * Splits a scanned path into a base folder, with links resolved in the root alone, and the names
 * below it.
 */
#include "scanner/ObjectActions.h"

namespace fs = std::filesystem;

const char kNotTheScannedFile[] = "the file at this place is not the one scanned";
const char kReachedThroughLink[] =
    "reached through a symbolic link: only a copy is made of a file the scan followed a link to";

void (*g_quarantineStepHook)(const char* step) = nullptr;

ScannedFile PlaceOfScannedFile(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);  // a root that is a link: its target
  if (ec) real = fs::absolute(root, ec).lexically_normal();
  ScannedFile place;
  const fs::path inside = path.lexically_relative(root);
  // The path is the root itself, so its resolved parent serves as base.
  if (inside.empty() || inside == ".") {
    place.base = real.parent_path();
    place.inside.push_back(real.filename());
    return place;
  }
  place.base = real;
  // With /r resolving to /data, /r/a/b.txt gives base /data and names a, b.txt.
  for (const fs::path& name : inside) place.inside.push_back(name);
  return place;
}
