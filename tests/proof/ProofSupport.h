// Pieces shared by the proof tests: settings blobs and event buffers as the
// host and the scanner lay them out, trace-file reading, and a rig that loads
// the component library and drives it the way the task manager does.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "host/Halvic.h"
#include "hostsim/RGClientDll/RGCHost.h"
#include "tests/support/TempDir.h"

typedef std::vector<uint8_t> Bytes;

// Message ids of the receive procedure's table.
enum : uint32_t {
  kMsgScanEvent = 0x3d823b1e,
  kMsgStatistics = 0xc78feb04,
  kMsgPasswordRequest = 0xce48678b,  // request 0x1004
};

Bytes U32Bytes(const std::vector<uint32_t>& values);
// Header (total size at offset 8), the chunks, a closing chunk with id 0.
Bytes SettingsBlobBytes(const std::vector<std::pair<uint32_t, Bytes>>& chunks);
// A NUL-terminated ANSI text as chunk data.
Bytes TextBytes(const std::string& text);
// A scan event buffer: code, param1, param2, item count, items (tag 0, value, text).
Bytes EventBuffer(uint32_t code, uint32_t param1, uint32_t param2,
                  const std::vector<std::pair<uint32_t, std::u16string>>& items);
// A reply or command: code, payload length, payload.
Bytes CommandBytes(uint32_t code, const Bytes& payload);
uint32_t LittleEndian32(const uint8_t* bytes);

std::string ReadWholeFile(const std::string& path);
// The complete "\r\n"-terminated lines of a trace file's text, without their
// terminators; a last line without its terminator is put in `torn`.
std::vector<std::string> SplitTraceLines(const std::string& text, std::string* torn = nullptr);
// True for "[dd.mm.yy] [hh:mm:ss.mmm] [tid]  TAG : message" (the date and
// time part may be absent as a whole).
bool WellFormedTraceLine(const std::string& line);
// The lines of `lines` that contain `text`.
size_t CountContaining(const std::vector<std::string>& lines, const std::string& text);

// The registry key of the component's trace configuration.
extern const char kTraceKey[];
// The path of the component library built beside the tests.
const char* ComponentLibraryPath();

// Loads the component library, installs a recording host sink and configures
// the trace (level, file in a temporary folder) for the framework's registry.
class ComponentRig {
 public:
  explicit ComponentRig(int traceLevel = 5);
  ~ComponentRig();
  ComponentRig(const ComponentRig&) = delete;
  ComponentRig& operator=(const ComponentRig&) = delete;

  bool Loaded() const { return m_loaded; }
  RGCTaskHost& Host() { return m_host; }
  RGCRecordingSink& Sink() { return m_sink; }
  const std::string& TraceFile() const { return m_traceFile; }
  // Everything written to the trace file so far, from byte `from` on.
  std::string TraceText(size_t from = 0) const;
  size_t TraceSize() const;

  // Settings with an opaque scan policy, the given forward list and, when
  // `reportFile` is not empty, a report at level 0.
  Bytes Settings(const std::vector<uint32_t>& forward, const std::string& reportFile = "") const;
  std::string TempFile(const std::string& name) const { return m_dir.File(name); }

 private:
  TempDir m_dir;
  std::string m_traceFile;
  RGCTaskHost m_host;
  RGCRecordingSink m_sink;
  bool m_loaded = false;
};

// The states the sink received, in order.
std::vector<unsigned long> ReceivedStates(const RGCRecordingSink& sink);
// The command events the sink received, in order.
std::vector<RGCHostEvent> ReceivedCommands(const RGCRecordingSink& sink);
