// The scan engine behind the scan task: what looks at one file's
// bytes and says what it found. Two back-ends: the built-in one (one test
// signature, BuiltInEngine.h) and, on Linux, libclamav (posix/ClamEngine.h).
// One engine is made per scan task and shared by all its scan threads, so
// ScanFile may be called from several threads at once.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ScanSettings.h"

// What an engine can say about a file (or a part of it). Each becomes the
// event of OutcomeEvents.h.
enum class EngineOutcome {
  Clean,              // nothing found
  Detected,           // a signature matched
  Heuristic,          // a heuristic matched (a suspicion, not a signature)
  Encrypted,          // an encrypted document (only reported when asked for)
  PasswordProtected,  // an archive whose members need a password (when asked for)
  Corrupted,          // the engine could not parse the file's format
  LimitSkipped,       // a recursion, file-count or time limit left a part unscanned
  SizeSkipped,        // a size limit left the file or a part of it unscanned
  ReadError,          // the file could not be read
  ArchiveMember,      // a member of a container, scanned (name in `text`)
};

struct EngineFinding {
  EngineOutcome outcome = EngineOutcome::Clean;
  std::string text;    // detection name, member path or reason (UTF-8)
  uint32_t value = 0;  // signature number, member depth or system error
};

struct EngineVerdict {
  // In the order the engine gave them: archive members, then what was found.
  std::vector<EngineFinding> findings;
  uint64_t bytes = 0;    // bytes of the file the engine read
  bool stopped = false;  // the scan was asked to stop while this file was scanned
};

// Called by an engine between the blocks it reads: adds what it has read,
// waits out a pause, and says false once the scan is to stop.
class ScanProgress {
 public:
  virtual ~ScanProgress() = default;
  virtual bool Checkpoint(uint64_t bytesJustRead) = 0;
  // The most bytes of one file to scan (ScanSettings::maxScanSize); 0: all.
  virtual uint64_t ScanSizeLimit() const { return 0; }
};

class ScanEngine {
 public:
  virtual ~ScanEngine() = default;
  // "built-in" or "libclamav".
  virtual std::string Name() const = 0;
  virtual uint32_t SignatureCount() const = 0;
  // Whether a detection can be disinfected: only then is the disinfect
  // question asked.
  virtual bool CanDisinfect() const = 0;
  // Scans an open file; `file` stays open and owned by the caller.
  virtual EngineVerdict ScanFile(FILE* file, const std::filesystem::path& path,
                                 ScanProgress& progress) const = 0;
};

// The engine the settings ask for (ScanSettings::engine, ::database); null
// with a one-line reason in `error` when it cannot be made (a database that is
// missing, empty or rejected, an engine this build lacks).
std::unique_ptr<ScanEngine> MakeScanEngine(const ScanSettings& settings, std::string& error);
