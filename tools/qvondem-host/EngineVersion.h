// The engine part of --version: the engine's name and version, and the
// signature database it would load (its signatures, version, build time).
#pragma once

#include <string>

#include "protocol/ScanSettings.h"

// "engine: libclamav 1.4.6\ndatabase: 3 signatures, version 27000, built ...\n",
// or the line saying why the engine cannot be described.
std::string EngineVersionText(const ScanSettings& settings);
