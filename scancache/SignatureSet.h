// What a clean verdict was given under, in two parts, each one text:
//
// - the options that change what the engine finds: the engine, its flags,
//   its PUA categories and limits, the size limits of the scan;
// - the signatures: the engine's version, its signature count, the
//   database's version and build time, and every database file loaded (its
//   name, size and modification time, and for a signed .cvd/.cld/.cud file the
//   version and signature count its header gives).
//
// A verdict is served again only under the same options; under other
// signatures only when the user allows it (ScanCache's keep days).
#pragma once

#include <string>
#include <vector>

#include "protocol/ScanSettings.h"
#include "scanner/EngineReport.h"

struct SignatureSet {
  std::string options;
  std::string signatures;
};

// `databases`: the files and folders the engine loaded (none for the
// built-in engine).
SignatureSet SignatureSetFor(const ScanSettings& settings, const EngineReport& engine,
                             const std::vector<std::string>& databases);
