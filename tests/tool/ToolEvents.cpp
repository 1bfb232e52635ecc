/*
 * Turns the host log of a tool run into events that tests can compare, and gives those tests a
 * scratch folder to run the tool in. Each log line goes from JSON to hex to bytes to a decoded
 * record, and CodesByPath then groups the resulting events by file. The fixture's paths, files and
 * captured output all live under the one folder that SetUp makes and TearDown deletes.
 */
#include "tests/tool/ToolEvents.h"

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "protocol/ScanMessages.h"
#include "protocol/ScanText.h"

namespace fs = std::filesystem;

namespace {

// "0aff" gives 0a and ff; an odd last digit is dropped, and a pair that does not start with a hex
// digit makes stoul throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

// The checks are EXPECT because ASSERT cannot be used in a function that returns a value, so each
// failure also needs its own way on: a missing log yields an empty list, a bad line is skipped.
std::vector<ToolEvent> ForwardedEvents(const std::string& hostLog) {
  std::vector<ToolEvent> events;
  std::ifstream in(fs::u8path(hostLog), std::ios::binary);
  EXPECT_TRUE(in.good()) << "no host log " << hostLog;
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(entry.is_discarded()) << line;
    // The discarded test comes first because value() throws on anything but an object.
    if (entry.is_discarded() || entry.value("kind", "") != "command") continue;
    const uint32_t code = entry.value("code", 0u);
    if (code >= 0x1000) continue;  // a question, not an event
    std::vector<uint8_t> bytes = FromHex(entry.value("hex", ""));
    ScanEventRecord record;
    // The event starts after the first 8 bytes. The size test must come before the subtraction,
    // which would wrap for a shorter command.
    const bool decoded = bytes.size() >= 8 && DecodeScanEvent(bytes.data() + 8, bytes.size() - 8, record);
    EXPECT_TRUE(decoded) << line;
    if (!decoded) continue;
    ToolEvent event;
    event.code = record.code;
    if (!record.items.empty()) {
      event.kind = record.items[0].value;
      event.path = Utf16ToUtf8(record.items[0].text);
    }
    if (record.items.size() > 2) {
      event.value = record.items[2].value;
      event.detail = Utf16ToUtf8(record.items[2].text);
    }
    events.push_back(event);
  }
  return events;
}

std::map<std::string, std::vector<uint32_t>> CodesByPath(const std::vector<ToolEvent>& events) {
  std::map<std::string, std::vector<uint32_t>> codes;
  for (const ToolEvent& event : events) {
    // Events without an object have no path to file them under.
    if (event.kind == 0) continue;
    codes[fs::u8path(event.path).lexically_normal().u8string()].push_back(event.code);
  }
  return codes;
}

void ToolTestFolder::SetUp() {
  std::random_device random;
  m_dir = fs::temp_directory_path() / ("qv-tool13-" + std::to_string(random()) + std::to_string(random()));
  fs::create_directories(m_dir);
  // Names as the tool and the scan will spell them.
  m_dir = fs::canonical(m_dir);
}

void ToolTestFolder::TearDown() {
  std::error_code ec;
  // Gives back rights a test may have taken from the folder, which could otherwise block its
  // removal.
  fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(m_dir, ec);
}

std::string ToolTestFolder::P(const std::string& relative) const {
  return (m_dir / fs::u8path(relative)).lexically_normal().make_preferred().u8string();
}

std::string ToolTestFolder::Write(const std::string& relative, const std::string& content) {
  fs::path path = m_dir / fs::u8path(relative);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return P(relative);
}

std::string ToolTestFolder::WriteTestFile(const std::string& relative) {
  // 28 + 15 + 15 + 10 characters make the 68 bytes that the results tests count.
  const char* pieces[] = {"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-", "ANTIVIRUS-TEST-", "FILE!$H+H*"};
  std::string content;
  for (const char* piece : pieces) content += piece;
  return Write(relative, content);
}

ToolRun ToolTestFolder::Run(const std::vector<std::string>& args) {
  ToolRun run = RunTool(args, m_dir.u8string());
  for (std::string* text : {&run.out, &run.err}) {
    for (size_t at; (at = text->find("\r\n")) != std::string::npos;) text->erase(at, 1);
  }
  return run;
}
