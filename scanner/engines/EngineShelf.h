// Engines loaded ahead of the scan that uses them (PreloadScanEngine), kept
// by the engine settings they were made with until a scan with those
// settings takes them.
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

// The engine kept for `settings`, taken off the shelf; null when there is
// none. `found` says whether anything was kept for them (an error is kept
// too, and taken the same way).
std::unique_ptr<ScanEngine> TakeShelvedEngine(const ScanSettings& settings, bool& found,
                                              std::string& error);
