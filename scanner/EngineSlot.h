// The engine of a scan job: made by each Start, shared by the scan threads of
// that scan, kept (with its name, or why it could not be made) until the next
// Start. The texts may be read from any thread; the engine itself is replaced
// only by Make, which the job calls while no scan of it runs.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "protocol/ScanSettings.h"
#include "scanner/EngineReport.h"
#include "scanner/engines/ScanEngine.h"

class EngineSlot {
 public:
  EngineSlot();
  ~EngineSlot();
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  // Makes the engine `settings` ask for; false, with the reason in Error(),
  // when it cannot be made.
  bool Make(const ScanSettings& settings);

  // The engine of the last successful Make; used by the scan threads, which
  // end before the next Make.
  const ScanEngine& Engine() const { return *m_engine; }

  // Its name and signature count ("libclamav 1.4.6, 2 signatures"); empty
  // before the first Make and after a failed one.
  std::string Text() const;
  // In parts: false when no engine was made.
  bool Parts(std::string& name, std::string& version, uint32_t& signatures) const;
  // Why the last Make failed; empty after a successful one.
  std::string Error() const;
  // The signatures of the engine: count, version, build time.
  DatabaseInfo Database() const;
  // All of the above in one piece.
  EngineReport Report() const;

 private:
  mutable std::mutex m_lock;  // guards the texts
  std::unique_ptr<ScanEngine> m_engine;
  std::string m_text;
  std::string m_error;
  std::string m_name;     // the engine's name without its version
  std::string m_version;  // empty when it has none of its own
  uint32_t m_signatures = 0;
  DatabaseInfo m_database;
};
