// Pieces shared by the proof tests.
#include "tests/proof/ProofSupport.h"

#include <ctype.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "hostsim/hv_remote/HVControl.h"
#include "protocol/SettingsBlob.h"

const char kTraceKey[] = "Software\\QuenvarLab\\Components\\101";

const char* ComponentLibraryPath() { return QV_COMPONENT_LIBRARY; }

static void PutU32(Bytes& out, uint32_t value) {
  // Low byte first whatever the machine's own byte order: 0x3d823b1e goes out as 1e 3b 82 3d.
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Reads four bytes without a length check, so the caller makes sure they exist. Each byte is
// widened to 32 bits unsigned before its shift, so a top byte of 0x80 or more is no sign problem.
uint32_t LittleEndian32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

// No count goes in front: {1, 2} gives eight bytes, and an empty list gives none.
Bytes U32Bytes(const std::vector<uint32_t>& values) {
  Bytes out;
  for (uint32_t value : values) PutU32(out, value);
  return out;
}

Bytes SettingsBlobBytes(const std::vector<std::pair<uint32_t, Bytes>>& chunks) {
  SettingsBlobBuilder builder;
  for (const auto& chunk : chunks) builder.Add(chunk.first, chunk.second);
  return builder.Build();
}

Bytes TextBytes(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// The length field counts bytes and includes the two-byte terminator. An item with value 7 and
// text u"ab" becomes tag 0, 7, length 6, then 61 00 62 00 00 00.
Bytes EventBuffer(uint32_t code, uint32_t param1, uint32_t param2,
                  const std::vector<std::pair<uint32_t, std::u16string>>& items) {
  Bytes out;
  PutU32(out, code);
  PutU32(out, param1);
  PutU32(out, param2);
  PutU32(out, uint32_t(items.size()));
  for (const auto& item : items) {
    PutU32(out, 0);
    PutU32(out, item.first);
    // An empty text is written as length 0 with no terminator, not as length 2 with a lone one.
    if (item.second.empty()) {
      PutU32(out, 0);
      continue;
    }
    PutU32(out, uint32_t(2 * item.second.size() + 2));
    for (char16_t c : item.second) {
      out.push_back(uint8_t(c));
      out.push_back(uint8_t(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

Bytes CommandBytes(uint32_t code, const Bytes& payload) {
  Bytes out;
  PutU32(out, code);
  PutU32(out, uint32_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A file that cannot be opened reads as an empty string, just like an empty file. Binary mode
// keeps the "\r\n" pairs that SplitTraceLines looks for.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "a\r\nb" gives the line "a" and the torn rest "b"; text ending in "\r\n" gives an empty rest.
std::vector<std::string> SplitTraceLines(const std::string& text, std::string* torn) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  if (torn != nullptr) *torn = text.substr(start);
  return lines;
}

static bool Digits(const std::string& s, size_t at, size_t count) {
  if (at + count > s.size()) return false;
  for (size_t i = 0; i < count; ++i)
    if (!isdigit(static_cast<unsigned char>(s[at + i]))) return false;
  return true;
}

bool WellFormedTraceLine(const std::string& line) {
  size_t at = 0;
  // "[dd.mm.yy] [hh:mm:ss.mmm] "
  if (line.size() > 26 && line[0] == '[' && Digits(line, 1, 2)) {
    if (!(line[3] == '.' && Digits(line, 4, 2) && line[6] == '.' && Digits(line, 7, 2) &&
          line.compare(9, 3, "] [") == 0 && Digits(line, 12, 2) && line[14] == ':' &&
          Digits(line, 15, 2) && line[17] == ':' && Digits(line, 18, 2) && line[20] == '.' &&
          Digits(line, 21, 3) && line.compare(24, 2, "] ") == 0))
      return false;
    // 26 is 10 for the bracketed date, 14 for the bracketed time and one blank after each.
    at = 26;
  }
  // "[tid]  "
  if (at >= line.size() || line[at] != '[') return false;
  // The thread id needs at least three lower-case hex digits: "[1a4]" passes, "[a4]" and "[1A4]"
  // do not.
  size_t close = line.find(']', at);
  if (close == std::string::npos || close - at - 1 < 3) return false;
  for (size_t i = at + 1; i < close; ++i)
    if (!isxdigit(static_cast<unsigned char>(line[i])) || isupper(static_cast<unsigned char>(line[i])))
      return false;
  if (line.compare(close + 1, 2, "  ") != 0) return false;
  // The first " : " after the two blanks ends the tag, so a later one inside the message does no
  // harm.
  size_t tagEnd = line.find(" : ", close + 3);
  if (tagEnd == std::string::npos) {
    // An empty message loses the last blank of " : " in the file.
    return line.size() >= 2 && line.compare(line.size() - 2, 2, " :") == 0;
  }
  std::string tag = line.substr(close + 3, tagEnd - close - 3);
  // rfind from position 0 tests only the start of the tag, so whatever follows PROOF is accepted.
  return tag == "QVONDEMAND" || tag == "COMMON" || tag == "START_SESSION" ||
         tag == "SYSTEM_INFO" || tag.rfind("PROOF", 0) == 0;
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

ComponentRig::ComponentRig(int traceLevel) {
  m_traceFile = m_dir.File("trace.log");
  // Registry values and sink are in place before the library is loaded, so they already apply
  // while it loads.
  HVControlReset();
  HVControlRegistryUseMemory();
  HVControlRegistrySetDWord(kTraceKey, "TraceLevel", uint32_t(traceLevel));
  HVControlRegistrySetString(kTraceKey, "TraceFile", m_traceFile.c_str());
  RGCSetHostSink(&m_sink);
  // A failed load does not throw; tests check Loaded() before they use Host().
  m_loaded = m_host.Load(ComponentLibraryPath());
}

ComponentRig::~ComponentRig() {
  // Unloading comes first so that the sink can still record what happens meanwhile. The sink is
  // then detached because it is a member and dies with the rig.
  m_host.Unload();
  RGCSetHostSink(nullptr);
  HVControlClearFaults();
}

// `from` is normally an earlier TraceSize(); an offset at or past the end gives an empty string.
std::string ComponentRig::TraceText(size_t from) const {
  std::string text = ReadWholeFile(m_traceFile);
  return from < text.size() ? text.substr(from) : std::string();
}

size_t ComponentRig::TraceSize() const { return ReadWholeFile(m_traceFile).size(); }

Bytes ComponentRig::Settings(const std::vector<uint32_t>& forward,
                             const std::string& reportFile) const {
  // Chunk 1009 is added even for an empty forward list, then without data. `reportFile` is a name
  // inside the rig's temporary folder, not a path.
  std::vector<std::pair<uint32_t, Bytes>> chunks = {{1005, Bytes{0, 0, 0, 0}}};
  if (!reportFile.empty()) {
    chunks.push_back({1006, TextBytes(m_dir.File(reportFile))});
    chunks.push_back({1008, U32Bytes({0})});
  }
  chunks.push_back({1009, U32Bytes(forward)});
  return SettingsBlobBytes(chunks);
}

std::vector<unsigned long> ReceivedStates(const RGCRecordingSink& sink) {
  return sink.States();
}

std::vector<RGCHostEvent> ReceivedCommands(const RGCRecordingSink& sink) {
  std::vector<RGCHostEvent> commands;
  for (const RGCHostEvent& event : sink.Events())
    if (event.kind == RGCHostEvent::Command) commands.push_back(event);
  return commands;
}
