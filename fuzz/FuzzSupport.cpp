// Shared pieces of the fuzz targets.
#include "fuzz/FuzzSupport.h"

#include <stdio.h>
#include <stdlib.h>

#include "hostsim/RGClientDll/RGCHost.h"
#include "hostsim/hv_remote/HVControl.h"
#include "platform/Win32.h"
#include "runtime/ModuleHeap.h"

extern "C" RGCTaskInstance* RGClientInitInprocDll(const char* serverName);
extern "C" void RGClientTermInprocDll(RGCTaskInstance* instance);

// The explicit flush comes first because abort() need not flush open streams.
void FuzzFail(const char* what) {
  fprintf(stderr, "fuzz finding: %s\n", what);
  fflush(stderr);
  abort();
}

// Only the first call does the work. The heap check matters because FuzzBlockBalance counts blocks
// of the framework's heap, and blocks taken elsewhere would escape it.
void FuzzUseFrameworkHeap() {
  static bool acquired = false;
  if (acquired) return;
  hOBJECT root = nullptr;
  if (HVFailed(HVGetRoot(&root)) || root == nullptr) FuzzFail("no framework root");
  HeapAcquire(root);
  if (ModuleHeapSnapshot().frameworkHeap == nullptr) FuzzFail("module heap is not the framework's");
  acquired = true;
}

FuzzBlockBalance::FuzzBlockBalance() : m_start(HVControlHeapLiveBlocks()) {}

// Objects that own blocks must be gone by now, so a target declares the balance first and keeps
// such objects in an inner scope.
FuzzBlockBalance::~FuzzBlockBalance() {
  long end = HVControlHeapLiveBlocks();
  if (end != m_start) {
    fprintf(stderr, "fuzz finding: %ld live framework-heap blocks before the input, %ld after\n",
            m_start, end);
    FuzzFail("module-heap blocks not balanced");
  }
}

uint8_t FuzzInput::U8() {
  if (m_offset >= m_size) return 0;
  return m_data[m_offset++];
}

// Little-endian, with missing high bytes read as 0: a remaining input of 01 02 gives 0x0201.
uint32_t FuzzInput::U32() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t(U8()) << (8 * i);
  return value;
}

std::vector<uint8_t> FuzzInput::Bytes(size_t count) {
  // Clamping first keeps m_offset from passing m_size, which Remaining() needs for its unsigned
  // subtraction.
  if (count > Remaining()) count = Remaining();
  std::vector<uint8_t> out(m_data + m_offset, m_data + m_offset + count);
  m_offset += count;
  return out;
}

// A length of 05 00 with three bytes left yields those three and uses up the input.
std::vector<uint8_t> FuzzInput::SizedBytes() {
  size_t count = U8();
  count |= size_t(U8()) << 8;
  return Bytes(count);
}

std::vector<uint8_t> FuzzInput::Rest() { return Bytes(Remaining()); }

static void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

std::vector<uint8_t> FuzzU32Bytes(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> out;
  for (uint32_t value : values) PutU32(out, value);
  return out;
}

// The total at offset 8 is patched in last, as it covers the header, every chunk and the closing
// one. One chunk with 4 bytes of data gives 16 + 12 + 8 = 36.
std::vector<uint8_t> FuzzSettingsBlob(
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& chunks) {
  std::vector<uint8_t> blob(16, 0);
  for (const auto& chunk : chunks) {
    PutU32(blob, chunk.first);
    PutU32(blob, uint32_t(chunk.second.size()));
    blob.insert(blob.end(), chunk.second.begin(), chunk.second.end());
  }
  PutU32(blob, 0);
  PutU32(blob, 0);
  uint32_t total = uint32_t(blob.size());
  for (int i = 0; i < 4; ++i) blob[8 + i] = uint8_t(total >> (8 * i));
  return blob;
}

const uint32_t kFuzzMessageIds[] = {
    0x3d823b1e, 0xc78feb04, 0x02f4d8d1, 0x32cc04cc, 0x89d00ddf, 0x6ff165e8, 0x62a6442b,
    0xce48678b, 0xb8c540a2, 0x8c32a0f4, 0x616fff40, 0x49b37e0c, 0xf1d509ef,
};
// Derived from the array, so a new id needs no second edit.
const unsigned kFuzzMessageIdCount = sizeof(kFuzzMessageIds) / sizeof(kFuzzMessageIds[0]);

static const char kFuzzReportFile[] = "fuzz-report.jrn";

// Starts an instance and collects the handles a target needs; any failure aborts through FuzzFail,
// so the caller gets a complete FuzzTask.
static FuzzTask StartTask(RGCRecordingSink* sink) {
  RGCTaskInstance* instance = RGClientInitInprocDll("fuzz");
  if (instance == nullptr) FuzzFail("RGClientInitInprocDll gave no instance");
  std::vector<uint32_t> everyCode;
  for (uint32_t code = 0; code <= 140; ++code) everyCode.push_back(code);
  // sizeof counts the terminating NUL, so the chunk carries it too.
  std::vector<uint8_t> name(kFuzzReportFile, kFuzzReportFile + sizeof(kFuzzReportFile));
  std::vector<uint8_t> settings = FuzzSettingsBlob({{1005, {0, 0, 0, 0}},
                                                    {1006, name},
                                                    {1008, FuzzU32Bytes({0})},
                                                    {1009, FuzzU32Bytes(everyCode)}});
  // Here 1 is the success value, not 0.
  if (instance->Start(0, reinterpret_cast<RGCArg>(settings.data())) != 1)
    FuzzFail("Start failed");
  // Read straight after Start, so that the last scan task is the one this instance made.
  hOBJECT scanTask = HVControlLastScanTask();
  if (scanTask == nullptr) FuzzFail("no scan task");
  // Drops what the start itself recorded, so a target begins with an empty sink.
  sink->Clear();
  return FuzzTask{instance, scanTask, sink};
}

// The first call starts the instance and does not count as a use, so restarts fall on calls 5001,
// 10001 and so on. The returned reference stays the same, but a restart replaces the instance and
// scanTask in it, so copies of those must not be kept between inputs.
FuzzTask& FuzzStartedTask() {
  static RGCRecordingSink sink;
  static FuzzTask task{nullptr, nullptr, &sink};
  static unsigned long uses = 0;
  if (task.instance == nullptr) {
    // Tracing at level 5 without a trace file: every trace line of the message
    // paths is formatted and goes to the debugger output only.
    HVControlRegistrySetDWord("Software\\QuenvarLab\\Components\\101", "TraceLevel", 5);
    RGCSetHostSink(&sink);
    // Removes a report left by an earlier process before the new instance starts.
    DeleteFileA(kFuzzReportFile);
    task = StartTask(&sink);
  } else if (++uses % 5000 == 0) {
    // A fresh instance now and then keeps the report file small.
    RGClientTermInprocDll(task.instance);
    // Deleted between the end of the old instance and the start of the next, so neither is running
    // on the file at that moment.
    DeleteFileA(kFuzzReportFile);
    task = StartTask(&sink);
  }
  return task;
}
