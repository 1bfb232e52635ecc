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

// What an engine's signatures are: their count and, when the database says,
// its version and the time it was built.
struct DatabaseInfo {
  uint32_t signatures = 0;
  uint32_t version = 0;   // 0: the database has none
  int64_t builtAt = 0;    // seconds since 1970 (UTC); 0: not known
};

// "version 27000, built 2025-01-01 08:30 UTC", the parts the database has;
// empty when it has neither.
std::string DatabaseVersionText(const DatabaseInfo& info);

class ScanEngine {
 public:
  virtual ~ScanEngine() = default;
  // "built-in" or "libclamav".
  virtual std::string Name() const = 0;
  virtual uint32_t SignatureCount() const = 0;
  virtual DatabaseInfo Database() const {
    DatabaseInfo info;
    info.signatures = SignatureCount();
    return info;
  }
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
// An engine loaded already for the same engine settings (PreloadScanEngine) is
// taken rather than loaded again.
std::unique_ptr<ScanEngine> MakeScanEngine(const ScanSettings& settings, std::string& error);

// Loads the engine `settings` ask for and keeps it for the next MakeScanEngine
// with the same engine settings. A
// program calls it before it starts any other thread: the C library then
// reads the database without locking its streams, and the load takes the
// time clamscan takes. False (with the reason) when it cannot be made; the
// scan's own Start then fails with the same reason.
bool PreloadScanEngine(const ScanSettings& settings, std::string& error);
// Lets go of the engines PreloadScanEngine keeps. A scan still holding one
// keeps it until it ends; the others are freed now. A program calls it once
// its scans are over, so that every engine is freed before it exits.
void ReleasePreloadedScanEngines();

// The signature files and folders the engine `settings` ask for loads (the
// default folder when none is named); none for the built-in engine.
std::vector<std::string> DatabasesLoadedFor(const ScanSettings& settings);

// The engine `settings` ask for, described without scanning: its name and
// version, and its database's signatures, version and build time.
bool DescribeScanEngine(const ScanSettings& settings, std::string& name, DatabaseInfo& info,
                        std::string& error);
