/*
 * Asks the scan engine to describe itself and formats the answer as text ending in a newline. A
 * failed description becomes the engine line itself.
 */
#include "tools/qvondem-host/EngineVersion.h"

#include "scanner/engines/ScanEngine.h"
#include "tools/qvondem-host/SafeText.h"

std::string EngineVersionText(const ScanSettings& settings) {
  std::string name, error;
  DatabaseInfo info;
  if (!DescribeScanEngine(settings, name, info, error)) {
    return "engine: " + SafeText(error) + "\n";
  }
  std::string text = "engine: " + SafeText(name) + "\n";
  // The built-in engine gets no database line, so its text ends here.
  if (name == "built-in") return text;
  text += "database: " + std::to_string(info.signatures) +
          (info.signatures == 1 ? " signature" : " signatures");
  const std::string version = DatabaseVersionText(info);
  if (!version.empty()) text += ", " + version;
  return text + "\n";
}
