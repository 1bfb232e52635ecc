// Pieces shared by the fuzz targets: the module heap they run on, a leak and
// double-free check per input, a cursor that splits one input into parts, and
// the settings blob and task host the end-to-end targets drive.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "host/RGClientDll.h"
#include "host/Halvic.h"

// A finding of the target's own checks: prints `what` and aborts, which
// libFuzzer reports as a crash with the input that caused it.
[[noreturn]] void FuzzFail(const char* what);
#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : FuzzFail("check failed: " #condition))

// Takes one module-heap reference for the life of the process, backed by the
// framework's heap object, so that every block is counted by the stand-in.
void FuzzUseFrameworkHeap();

// The framework heap must hold as many live blocks when the scope ends as when
// it began: one input may neither leak a block nor free one twice.
class FuzzBlockBalance {
 public:
  FuzzBlockBalance();
  ~FuzzBlockBalance();
  FuzzBlockBalance(const FuzzBlockBalance&) = delete;
  FuzzBlockBalance& operator=(const FuzzBlockBalance&) = delete;

 private:
  long m_start;
};

// Reads the fuzzer's bytes front to back; past the end every value is 0 and
// every byte run empty.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  uint8_t U8();
  uint32_t U32();
  // Up to `count` bytes.
  std::vector<uint8_t> Bytes(size_t count);
  // A run whose length is the next 16-bit value, bounded by what is left.
  std::vector<uint8_t> SizedBytes();
  std::vector<uint8_t> Rest();
  size_t Remaining() const { return m_size - m_offset; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_offset = 0;
};

// A settings blob as the host lays it out: the 16-byte header with the total
// size, the chunks in order, and a closing chunk with id 0.
std::vector<uint8_t> FuzzSettingsBlob(
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& chunks);
std::vector<uint8_t> FuzzU32Bytes(const std::vector<uint32_t>& values);

// One started task instance behind the real exports, with a recording host
// sink whose replies a target sets. Made once per process.
class RGCRecordingSink;
struct FuzzTask {
  RGCTaskInstance* instance;
  hOBJECT scanTask;
  RGCRecordingSink* sink;
};
// The instance is started with an opaque scan policy, a report file in the
// working folder at report level 0 (the widest filter) and a forward list of
// every event code 0 to 140; every few thousand inputs it is ended and a new
// one started, so that the report stays small. Aborts when that fails.
FuzzTask& FuzzStartedTask();

// The message ids of the receive procedure's table, for targets that pick one.
extern const uint32_t kFuzzMessageIds[];
extern const unsigned kFuzzMessageIdCount;
