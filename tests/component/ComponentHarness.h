// What the component tests share: the loaded component with a recording host,
// trace capture at a configured level, and builders for the byte layouts the
// host and the scanner pass in.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hostsim/RGClientDll/RGCHost.h"
#include "tests/component/CallSequence.h"
#include "hostsim/hv_remote/HVControl.h"
#include "tests/support/DebugOutput.h"

typedef std::vector<uint8_t> ByteVector;

// Little-endian byte writer.
class ByteWriter {
 public:
  ByteWriter& U32(uint32_t value);
  ByteWriter& Raw(const ByteVector& bytes);
  ByteWriter& Raw(const void* bytes, size_t size);
  // A text as the scanner writes it: its byte length with the NUL, then the
  // UTF-16LE characters and the NUL.
  ByteWriter& Text(const std::u16string& text);
  const ByteVector& Bytes() const { return m_bytes; }

 private:
  ByteVector m_bytes;
};

// One item of a scan event buffer.
struct WireItem {
  uint32_t tag;
  uint32_t value;
  bool hasText;
  std::u16string text;
};

// A scan event buffer: code, param1, param2, item count, items.
ByteVector EventBuffer(uint32_t code, uint32_t param1 = 0, uint32_t param2 = 0,
                       const std::vector<WireItem>& items = {});

// A settings blob: 16-byte header (total size at offset 8), the chunks in
// order, and a closing chunk with id 0.
typedef std::pair<uint32_t, ByteVector> Chunk;
ByteVector SettingsBlobBytes(const std::vector<Chunk>& chunks);
ByteVector U32Bytes(uint32_t value);
ByteVector TextBytes(const std::string& text);  // narrow text and its NUL

// Host-side view of a reply: code, payload length, payload.
ByteVector HostReply(uint32_t code, const ByteVector& payload);

// The message ids the scanner uses.
enum : uint32_t {
  MSG_SCAN_EVENT = 0x3d823b1eu,
  MSG_STATISTICS = 0xc78feb04u,
  MSG_DISINFECT_DIALOG = 0x02f4d8d1u,
};

// The scan policy chunk used where its content does not matter; it is not
// the scanner's own format, so the scan task only records it.
ByteVector PlainPolicy();

// Loads the component with a recording host and captures its trace lines.
class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The trace level configured before the first session opens.
  virtual uint32_t ConfiguredTraceLevel() const { return 5; }

  // Unloads and loads the component again: fresh static state.
  void Reload();

  RGCTaskInstance* Init(const char* serverName = "QVServer");
  // An instance started with `blob` (asserting that Start succeeded).
  RGCTaskInstance* StartedInstance(const ByteVector& blob);
  int Start(RGCTaskInstance* instance, const ByteVector& blob);

  // The component's trace messages (tag "QVONDEMAND"), without their "\n".
  std::vector<std::string> ComponentTraces() const;
  // Every trace message of any tag, as "TAG : message".
  std::vector<std::string> AllTraces() const;
  bool Traced(const std::string& message) const;
  size_t TraceCount(const std::string& message) const;
  void ClearTraces() { m_capture->Clear(); }

  // States sent to the host since the last ClearHost.
  std::vector<unsigned long> States() const { return sink.States(); }
  std::vector<RGCHostEvent> Commands() const;
  std::vector<RGCHostEvent> Statistics() const;
  void ClearHost() { sink.Clear(); }

  RGCTaskHost host;
  SequencedSink sink;

 private:
  std::unique_ptr<DebugOutputCapture> m_capture;
};
