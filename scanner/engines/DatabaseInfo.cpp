/*
 * Joins the database's version and UTC build time into one text, leaving out a part that is unset
 * or cannot be formatted.
 */
#include <time.h>

#include "scanner/engines/ScanEngine.h"

std::string DatabaseVersionText(const DatabaseInfo& info) {
  std::string text;
  if (info.version != 0) text = "version " + std::to_string(info.version);
  if (info.builtAt > 0) {
    const time_t at = time_t(info.builtAt);
    struct tm parts;
#ifdef _WIN32
    const bool ok = gmtime_s(&parts, &at) == 0;
#else
    const bool ok = gmtime_r(&at, &parts) != nullptr;
#endif
    char built[32];
    // When strftime returns 0, the contents of built are unspecified.
    if (ok && strftime(built, sizeof built, "%Y-%m-%d %H:%M UTC", &parts) != 0) {
      text += (text.empty() ? "built " : ", built ") + std::string(built);
    }
  }
  return text;
}
