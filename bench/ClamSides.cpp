/*
 * Sets up the sides of the comparison on one database and turns each run into a string that is
 * empty on success. Prepare must succeed first, because the scans use the folder, database,
 * component and clamd it sets up. Component and NullReceiver share the same settings; Clamscan and
 * Clamdscan share the check in Peer.
 */
#include "bench/ClamSides.h"

#include <filesystem>

#include "protocol/ScanSettings.h"

bool ClamSides::Prepare(const std::string& folder, int daemonThreads) {
  m_folder = folder;
  // The database has a folder to itself, since clamd is given the whole folder while the other
  // sides name the file.
  const std::string databaseFolder = folder + "/db";
  std::error_code ec;
  std::filesystem::create_directories(databaseFolder, ec);
  m_database = WriteClamDatabase(databaseFolder);
  if (m_database.empty()) {
    m_error = "cannot write the signature database";
    return false;
  }
  if (!m_rig.Load()) {
    m_error = m_rig.Error();
    return false;
  }
  if (!m_daemon.Start(folder, databaseFolder, daemonThreads)) {
    m_error = m_daemon.Error();
    return false;
  }
  return true;
}

// Component and NullReceiver both take their settings from here, so their times differ by the
// receiver and not by the scan asked for.
std::vector<uint8_t> ClamSides::Settings(const std::string& root, int threads) const {
  ScanSettings settings;
  settings.engine = SCAN_ENGINE_CLAMAV;
  settings.databases = {m_database};
  settings.threads = static_cast<uint32_t>(threads);
  // The rig's host keeps no member in its report (level 1) and forwards
  // only detections, so it asks for none, as the tool does in that case:
  // the engine then need not hold each layer whole, and does what the
  // direct-libclamav floor does.
  settings.flags |= SCAN_FLAG_NO_MEMBER_EVENTS;
  return ScanSettingsFor(root, settings);
}

std::string ClamSides::Component(const std::string& root, int threads, const ScanExpectation& expected) {
  // The number rises with each run, so no run writes over an earlier report of this object.
  const std::string report = m_folder + "/report-" + std::to_string(++m_runs) + ".jrn";
  return ComponentScan(m_rig, Settings(root, threads), report, expected);
}

std::string ClamSides::NullReceiver(const std::string& root, int threads, const ScanExpectation& expected) {
  return NullReceiverScan(Settings(root, threads), expected);
}

std::string ClamSides::Peer(const std::vector<std::string>& argv, long found) {
  ProgramRun run = RunProgram(argv, m_folder);
  if (!run.started) return "cannot run " + argv[0];
  // Both must hold: with two test files, status 1 and one FOUND line is still a failure, as is
  // status 2 with two lines.
  if (run.foundLines != found || run.status != 1)
    return argv[0] + " did not find exactly the test files (status " + std::to_string(run.status) +
           ", " + std::to_string(run.foundLines) + " found)";
  return std::string();
}

std::string ClamSides::Clamscan(const std::string& root, long found) {
  // With -i only infected files are printed, which keeps the output short on large trees.
  return Peer({"clamscan", "--database=" + m_database, "-r", "-i", "--no-summary", root}, found);
}

std::string ClamSides::Clamdscan(const std::string& root, long found) {
  return Peer({"clamdscan", "--config-file=" + m_daemon.ConfigFile(), "--multiscan", "-i", "--no-summary", root},
              found);
}
