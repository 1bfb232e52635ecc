// A scratch folder and a recording message poster for the scan job's tests.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ScanMessages.h"
#include "scanner/ScanJob.h"
#include "protocol/ScanText.h"

// Everything the scan posted, in order, decoded.
class RecordingPoster : public ScanMessagePoster {
 public:
  struct Question {
    uint32_t msgId;
    ScanQuestion question;
  };

  // Called on the scan thread for every event, after it is recorded.
  std::function<void(const ScanEventRecord&)> onEvent;
  // Called on the scan thread for every question, before it is answered.
  std::function<void(uint32_t msgId)> onAsk;
  // The action answered per message id; an id not in the map gets no answer
  // (the object keeps the question's bytes).
  std::map<uint32_t, uint32_t> answers;

  void Post(uint32_t msgId, const std::vector<uint8_t>& buffer) override;
  std::vector<uint8_t> Ask(uint32_t msgId, const std::vector<uint8_t>& question) override;

  std::vector<ScanEventRecord> Events() const;
  std::vector<uint32_t> Codes() const;
  std::vector<ScanStatistics> Statistics() const;
  std::vector<Question> Questions() const;
  // Codes of the object events whose item 0 names `path`.
  std::vector<uint32_t> CodesFor(const std::filesystem::path& path) const;
  bool Malformed() const;

 private:
  mutable std::mutex m_lock;
  std::vector<ScanEventRecord> m_events;
  std::vector<ScanStatistics> m_stats;
  std::vector<Question> m_questions;
  bool m_malformed = false;
};

class ScanFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path Path(const std::string& relative) const;
  std::filesystem::path WriteFile(const std::string& relative, const std::string& content);
  std::filesystem::path WriteTestVirus(const std::string& relative);
  ScanSettings SettingsFor(const std::vector<std::filesystem::path>& roots) const;
  // Starts a scan of `settings`, waits for its end (bounded), returns Start's result.
  int32_t RunScan(const ScanSettings& settings);

  std::filesystem::path m_root;
  RecordingPoster m_poster;
  std::unique_ptr<ScanJob> m_scan;
};

std::string PathKey(const std::filesystem::path& path);
