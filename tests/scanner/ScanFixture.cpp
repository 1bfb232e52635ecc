/*
 * Runs a scan job on a throwaway folder and records what it posts. SetUp makes the folder and the
 * job, the write helpers fill the folder, and RunScan starts the job and waits for it. The poster
 * decodes each message into lists that its getters return as copies, all under one mutex, so a
 * test can read them even while the scan runs.
 */
#include "tests/scanner/ScanFixture.h"

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "scanner/engines/Signatures.h"

namespace fs = std::filesystem;

// Works on the text alone, so it also serves files already deleted: "/a/./b/../c" becomes "/a/c".
// Symlinks are not resolved.
std::string PathKey(const fs::path& path) { return path.lexically_normal().u8string(); }

void RecordingPoster::Post(uint32_t msgId, const std::vector<uint8_t>& buffer) {
  if (msgId == SCAN_MSG_EVENT) {
    ScanEventRecord event;
    bool ok = DecodeScanEvent(buffer.data(), buffer.size(), event);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (!ok) m_malformed = true;
      m_events.push_back(event);
    }
    // Called after the lock is released: the mutex is not recursive, so a callback that used
    // Events() or Codes() would otherwise deadlock.
    if (onEvent) onEvent(event);
  } else if (msgId == SCAN_MSG_STATISTICS) {
    ScanStatistics stats;
    bool ok = DecodeScanStatistics(buffer.data(), buffer.size(), stats);
    std::lock_guard<std::mutex> hold(m_lock);
    if (!ok || buffer.size() != SCAN_STATISTICS_SIZE) m_malformed = true;
    m_stats.push_back(stats);
  } else {
    std::lock_guard<std::mutex> hold(m_lock);
    m_malformed = true;
  }
}

// Replies with a copy of the question whose first bytes are overwritten by the prepared answer, if
// `answers` has one for this message. With a 12-byte question and a 4-byte answer, the last 8
// bytes stay as asked; a longer answer grows the buffer first. Without an answer the question
// comes back unchanged.
std::vector<uint8_t> RecordingPoster::Ask(uint32_t msgId, const std::vector<uint8_t>& question) {
  if (onAsk) onAsk(msgId);
  Question q{msgId, ScanQuestion()};
  std::lock_guard<std::mutex> hold(m_lock);
  if (!DecodeScanQuestion(question.data(), question.size(), q.question)) m_malformed = true;
  m_questions.push_back(q);
  std::vector<uint8_t> content = question;
  auto it = answers.find(msgId);
  if (it != answers.end()) {
    std::vector<uint8_t> answer = EncodeScanAnswer(it->second);
    if (content.size() < answer.size()) content.resize(answer.size());
    std::copy(answer.begin(), answer.end(), content.begin());
  }
  return content;
}

std::vector<ScanEventRecord> RecordingPoster::Events() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_events;
}

std::vector<uint32_t> RecordingPoster::Codes() const {
  std::vector<uint32_t> codes;
  for (const ScanEventRecord& e : Events()) codes.push_back(e.code);
  return codes;
}

std::vector<ScanStatistics> RecordingPoster::Statistics() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_stats;
}

std::vector<RecordingPoster::Question> RecordingPoster::Questions() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_questions;
}

std::vector<uint32_t> RecordingPoster::CodesFor(const fs::path& path) const {
  std::vector<uint32_t> codes;
  const std::string key = PathKey(path);
  for (const ScanEventRecord& e : Events()) {
    // Only the first item is compared, and only if it is tagged as an object; events without one
    // are skipped. Both sides go through PathKey, so spelling differences such as "/./" don't
    // matter.
    if (!e.items.empty() && e.items[0].tag == SCAN_ITEM_OBJECT &&
        PathKey(fs::u8path(Utf16ToUtf8(e.items[0].text))) == key) {
      codes.push_back(e.code);
    }
  }
  return codes;
}

bool RecordingPoster::Malformed() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_malformed;
}

void ScanFixture::SetUp() {
  std::random_device random;
  // Two random numbers keep test runs in parallel from sharing a folder.
  m_root = fs::temp_directory_path() /
           ("qv-scan-" + std::to_string(random()) + "-" + std::to_string(random()));
  fs::create_directories(m_root);
  m_scan.reset(new ScanJob(m_poster));
}

void ScanFixture::TearDown() {
  // The job goes first, so that it is gone before its files are.
  m_scan.reset();
  std::error_code ec;
  // A test may have taken permissions away, and a folder's entries can't be listed or removed
  // without them. The error code keeps a failure here from throwing.
  fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(m_root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the entry, so a locked folder is opened in time. Links
    // are skipped because permissions() follows them and would change the target, perhaps outside
    // the root.
    if (!fs::is_symlink(it->symlink_status())) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(m_root, ec);
}

fs::path ScanFixture::Path(const std::string& relative) const { return m_root / fs::u8path(relative); }

fs::path ScanFixture::WriteFile(const std::string& relative, const std::string& content) {
  fs::path path = Path(relative);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

fs::path ScanFixture::WriteTestVirus(const std::string& relative) {
  return WriteFile(relative, TestVirusString());
}

// Sets the roots alone; every other setting keeps its default for the test to change.
ScanSettings ScanFixture::SettingsFor(const std::vector<fs::path>& roots) const {
  ScanSettings settings;
  for (const fs::path& root : roots) settings.roots.push_back(root.u8string());
  return settings;
}

// Returns what Start returned, not how the scan ended. A negative result means there is nothing to
// wait for and comes back at once.
int32_t ScanFixture::RunScan(const ScanSettings& settings) {
  std::vector<uint8_t> data = EncodeScanSettings(settings);
  int32_t result = m_scan->Start(data.data(), uint32_t(data.size()));
  if (result < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m_scan->Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(m_scan->Running()) << "the scan did not end in time";
  // Past the 20-second deadline the test has already failed; stopping the job keeps Join from
  // waiting for the rest of the scan.
  if (m_scan->Running()) m_scan->Stop();
  m_scan->Join();
  return result;
}
