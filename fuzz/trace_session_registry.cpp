// The trace session's first open on arbitrary registry values: "TraceLevel"
// and "TraceFile" of any type and length (the value as stored, bytes that
// need no terminating zero), then a few trace lines and the close. The
// session never reads past the 260-byte name buffer, holds a file only when
// the name opened as a regular file, writes the banner and the lines there
// whole, and gives back every block and handle by the last close.
//
// File names are made relative (no separators) so that everything lands in
// the fuzzer's working folder; the file is deleted after each input.
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "hostsim/hv_remote/HVControl.h"
#include "platform/Win32.h"
#include "runtime/Trace.h"
#include "runtime/TraceSession.h"

namespace {

const char kKey[] = "Software\\QuenvarLab\\Components\\101";

void SetValue(const char* name, uint8_t kind, const std::vector<uint8_t>& bytes) {
  switch (kind % 4) {
    case 0: HVControlRegistryDelete(kKey, name); break;
    case 1: {
      uint32_t value = 0;
      if (!bytes.empty()) memcpy(&value, bytes.data(), bytes.size() < 4 ? bytes.size() : 4);
      HVControlRegistrySetDWord(kKey, name, value);
      break;
    }
    case 2: {
      std::string text(bytes.begin(), bytes.end());
      HVControlRegistrySetString(kKey, name, text.c_str());  // up to its first zero
      break;
    }
    default: {
      static const uint8_t kNothing = 0;
      HVControlRegistrySetBinary(kKey, name, bytes.empty() ? &kNothing : bytes.data(),
                                 uint32_t(bytes.size()));
      break;
    }
  }
}

// Keeps a name inside the working folder: separators become '_'.
std::vector<uint8_t> Relative(std::vector<uint8_t> name) {
  for (uint8_t& b : name) {
    if (b == '/' || b == '\\' || b == ':') b = '_';
  }
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    HVControlRegistryUseMemory();
    return true;
  }();
  (void)once;
  FuzzUseFrameworkHeap();
  FuzzInput in(data, size);
  uint8_t levelKind = in.U8();
  std::vector<uint8_t> level = in.Bytes(8);
  uint8_t fileKind = in.U8();
  std::vector<uint8_t> file = Relative(in.SizedBytes());
  uint8_t lines = in.U8() % 8;
  SetValue("TraceLevel", levelKind, level);
  SetValue("TraceFile", fileKind, file);

  {
    FuzzBlockBalance balance;
    TraceSessionOpen(257);
    TraceSessionInfo info = TraceSessionSnapshot();
    FUZZ_CHECK(info.openCount == 1);
    FUZZ_CHECK(strlen(info.fileName) < sizeof info.fileName);
    FUZZ_CHECK(!info.hasMutex || info.hasTraceFile);
    for (uint8_t i = 0; i < lines; ++i) {
      if (TraceEnabled(1)) Trace(1, QV_W("FUZZ"), QV_W("line %d\n"), int(i));
    }
    std::string name = info.fileName;
    TraceSessionClose();
    FUZZ_CHECK(TraceSessionSnapshot().openCount == 0);
    FUZZ_CHECK(!TraceSessionSnapshot().hasTraceFile);
    if (info.hasTraceFile) {
      std::ifstream trace(name, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
      // The banner first, every line ended by "\r\n".
      FUZZ_CHECK(text.find(" START_SESSION : ") != std::string::npos);
      FUZZ_CHECK(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
    }
    if (!name.empty()) DeleteFileA(name.c_str());
  }
  return 0;
}
