/*
 * Holds the engine of the last successful Make together with texts and numbers copied out of it.
 * Make writes these copies under the lock and the getters copy them out under the same lock, so a
 * reader of them never touches the engine itself. An empty name marks that no engine was made.
 */
#include "scanner/EngineSlot.h"

#include "scanner/engines/ScanEngine.h"

EngineSlot::EngineSlot() = default;
EngineSlot::~EngineSlot() = default;

bool EngineSlot::Make(const ScanSettings& settings) {
  std::string error;
  // Made before the lock is taken, so that readers of the texts do not wait while the engine is
  // being made.
  std::unique_ptr<ScanEngine> engine = MakeScanEngine(settings, error);
  std::lock_guard<std::mutex> hold(m_lock);
  if (!engine) {
    m_text.clear();
    m_name.clear();
    m_version.clear();
    m_signatures = 0;
    m_database = DatabaseInfo();
    m_error = error.empty() ? std::string("the scan engine cannot be made") : error;
    return false;
  }
  m_error.clear();
  m_database = engine->Database();
  m_text = engine->Name() + ", " + std::to_string(engine->SignatureCount()) +
           (engine->SignatureCount() == 1 ? " signature" : " signatures");
  const std::string databaseVersion = DatabaseVersionText(m_database);
  if (!databaseVersion.empty()) m_text += ", database " + databaseVersion;
  // "libclamav 1.0.7": the name, then the version.
  const std::string named = engine->Name();
  const size_t space = named.find(' ');
  // "libclamav 1.0.7" has its space at 9, which gives "libclamav" and "1.0.7". Without a space the
  // whole text is the name and the version stays empty.
  m_name = named.substr(0, space);
  m_version = space == std::string::npos ? std::string() : named.substr(space + 1);
  m_signatures = engine->SignatureCount();
  m_engine = std::move(engine);
  return true;
}

std::string EngineSlot::Text() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_text;
}

bool EngineSlot::Parts(std::string& name, std::string& version, uint32_t& signatures) const {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_name.empty()) return false;
  name = m_name;
  version = m_version;
  signatures = m_signatures;
  return true;
}

DatabaseInfo EngineSlot::Database() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_database;
}

EngineReport EngineSlot::Report() const {
  // One lock for the whole copy, so the report cannot mix two Makes. The getters take the same
  // non-recursive lock and must not be called from here.
  std::lock_guard<std::mutex> hold(m_lock);
  EngineReport report;
  report.text = m_text;
  report.error = m_error;
  if (!m_name.empty()) {
    report.name = m_name;
    report.version = m_version;
    report.signatures = m_signatures;
  }
  report.databaseVersion = m_database.version;
  report.databaseTime = m_database.builtAt;
  return report;
}

std::string EngineSlot::Error() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_error;
}
