// Engines loaded ahead of the scan that uses them (PreloadScanEngine), kept
// for the process by the engine settings they were made with, and handed
// out shared: a scan thread scans with one while another scan holds it too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "scanner/engines/ScanEngine.h"

// The settings that make an engine what it is (engine, databases, flags,
// PUA categories, limits), as bytes to compare.
std::string EngineKey(const ScanSettings& settings);

// Makes the engine with `make` and keeps it (or its error) under the key of
// `settings`. False with the reason when it could not be made.
bool ShelveScanEngine(const ScanSettings& settings,
                      const std::function<std::unique_ptr<ScanEngine>(std::string&)>& make,
                      std::string& error);

// The engine kept for `settings`, shared; null when there is none. `found`
// says whether anything was kept for them (an error is kept too).
std::unique_ptr<ScanEngine> TakeShelvedEngine(const ScanSettings& settings, bool& found,
                                              std::string& error);
