/*
 * Builds the byte buffers that tests feed to the component, and runs the component library inside
 * a simulated host. ByteWriter underlies most of the buffer builders. The fixture prepares the
 * simulated registry, sink and debugger capture, then loads the library; its readers filter what
 * the sink and the capture collected, so tests can check traces and host events.
 */
#include "tests/component/ComponentHarness.h"

#include "hostsim/jrn/JrnControl.h"

#include <string.h>

#include <algorithm>

// Least significant byte first, whatever the machine's byte order: 0x1234 becomes 34 12 00 00.
ByteWriter& ByteWriter::U32(uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) m_bytes.push_back(static_cast<uint8_t>(value >> shift));
  return *this;
}

ByteWriter& ByteWriter::Raw(const ByteVector& bytes) {
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  return *this;
}

ByteWriter& ByteWriter::Raw(const void* bytes, size_t size) {
  const uint8_t* begin = static_cast<const uint8_t*>(bytes);
  m_bytes.insert(m_bytes.end(), begin, begin + size);
  return *this;
}

// The length prefix counts bytes, including the two-byte terminator: "ab" gives 6, then 61 00 62
// 00 00 00. Empty text still gives length 2 and a terminator.
ByteWriter& ByteWriter::Text(const std::u16string& text) {
  U32(static_cast<uint32_t>(2 * (text.size() + 1)));
  for (char16_t c : text) {
    m_bytes.push_back(static_cast<uint8_t>(c));
    m_bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  m_bytes.push_back(0);
  m_bytes.push_back(0);
  return *this;
}

// Four header words end with the item count. An item without text carries a bare length 0, which
// differs from an empty text's length 2.
ByteVector EventBuffer(uint32_t code, uint32_t param1, uint32_t param2,
                       const std::vector<WireItem>& items) {
  ByteWriter out;
  out.U32(code).U32(param1).U32(param2).U32(static_cast<uint32_t>(items.size()));
  for (const WireItem& item : items) {
    out.U32(item.tag).U32(item.value);
    if (item.hasText)
      out.Text(item.text);
    else
      out.U32(0);
  }
  return out.Bytes();
}

// A 16-byte header, then each chunk as id, payload size and payload, closed by a pair of zeros.
// One chunk with 4 payload bytes makes 16 + 8 + 4 + 8 = 36.
ByteVector SettingsBlobBytes(const std::vector<Chunk>& chunks) {
  ByteWriter out;
  out.U32(0x51564231u).U32(1).U32(0).U32(0);
  for (const Chunk& chunk : chunks) {
    out.U32(chunk.first).U32(static_cast<uint32_t>(chunk.second.size())).Raw(chunk.second);
  }
  out.U32(0).U32(0);
  ByteVector blob = out.Bytes();
  const uint32_t total = static_cast<uint32_t>(blob.size());
  // The third header word was written as 0 because the total, which includes header and closing
  // pair, is known only now.
  memcpy(blob.data() + 8, &total, 4);
  return blob;
}

ByteVector U32Bytes(uint32_t value) { return ByteWriter().U32(value).Bytes(); }

ByteVector TextBytes(const std::string& text) {
  ByteVector bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// The size word counts the payload alone, not the 8 bytes before it.
ByteVector HostReply(uint32_t code, const ByteVector& payload) {
  return ByteWriter().U32(code).U32(static_cast<uint32_t>(payload.size())).Raw(payload).Bytes();
}

ByteVector PlainPolicy() { return TextBytes("policy"); }

// The trace level must be in the registry before the library loads, because a trace session reads
// it only at its first open. The capture also starts earlier, so lines traced during loading are
// kept.
void ComponentTest::SetUp() {
  HVControlReset();
  JrnControlReset();
  HVControlRegistryUseMemory();
  HVControlRegistrySetDWord("Software\\QuenvarLab\\Components\\101", "TraceLevel",
                            ConfiguredTraceLevel());
  RGCSetHostSink(&sink);
  m_capture.reset(new DebugOutputCapture());
  ASSERT_TRUE(host.Load(QV_COMPONENT_LIBRARY)) << host.Error();
}

// Unloading comes first, while the sink and the capture can still receive what it causes.
void ComponentTest::TearDown() {
  host.Unload();
  RGCSetHostSink(nullptr);
  sink.SetSequence(nullptr);
  m_capture.reset();
  HVControlClearFaults();
}

// Registry, sink and capture stay as they are, so traces from before and after the reload
// accumulate.
void ComponentTest::Reload() {
  host.Unload();
  ASSERT_TRUE(host.Load(QV_COMPONENT_LIBRARY)) << host.Error();
}

RGCTaskInstance* ComponentTest::Init(const char* serverName) { return host.Init(serverName); }

// Only the blob's address is passed on, not its size.
int ComponentTest::Start(RGCTaskInstance* instance, const ByteVector& blob) {
  return host.Start(instance, blob.data());
}

// A failed start is reported as a test failure, yet the instance is still returned; null means
// Init itself gave none.
RGCTaskInstance* ComponentTest::StartedInstance(const ByteVector& blob) {
  RGCTaskInstance* instance = Init();
  EXPECT_NE(instance, nullptr);
  if (instance == nullptr) return nullptr;
  EXPECT_EQ(Start(instance, blob), 1);
  return instance;
}

std::vector<std::string> ComponentTest::AllTraces() const {
  std::vector<std::string> messages;
  const std::string text = m_capture->Text();
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    // "[date] [time] [thread]  TAG : message": the tag follows the two blanks.
    const size_t tagStart = line.find("]  ");
    // Lines without the marker are dropped, such as the continuation of a message containing a
    // line break. Single blanks between the bracketed fields do not match: "[d] [t] [n]  COMMON :
    // x" yields "COMMON : x".
    if (tagStart == std::string::npos) continue;
    messages.push_back(line.substr(tagStart + 3));
  }
  return messages;
}

std::vector<std::string> ComponentTest::ComponentTraces() const {
  std::vector<std::string> messages;
  const std::string prefix = "QVONDEMAND : ";
  for (const std::string& line : AllTraces()) {
    if (line.compare(0, prefix.size(), prefix) == 0) messages.push_back(line.substr(prefix.size()));
  }
  return messages;
}

bool ComponentTest::Traced(const std::string& message) const { return TraceCount(message) != 0; }

// Counts whole messages that are equal, not substrings.
size_t ComponentTest::TraceCount(const std::string& message) const {
  const std::vector<std::string> messages = ComponentTraces();
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

std::vector<RGCHostEvent> ComponentTest::Commands() const {
  std::vector<RGCHostEvent> commands;
  for (const RGCHostEvent& event : sink.Events())
    if (event.kind == RGCHostEvent::Command) commands.push_back(event);
  return commands;
}

std::vector<RGCHostEvent> ComponentTest::Statistics() const {
  std::vector<RGCHostEvent> statistics;
  for (const RGCHostEvent& event : sink.Events())
    if (event.kind == RGCHostEvent::Statistics) statistics.push_back(event);
  return statistics;
}
